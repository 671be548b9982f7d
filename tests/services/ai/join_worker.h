#pragma once
// Ends a note worker of a test and waits for its thread, so that the worker
// never runs on into the next test or past the fixture it uses.
#include <gtest/gtest.h>

#include <memory>

#include "services/ai/session_workers.h"

namespace tolvarin::test {

template <class Job, class Base>
void join_worker(const std::shared_ptr<Base>& worker) {
  auto* queue = dynamic_cast<ai::QueueWorkerHandle<Job, Base>*>(worker.get());
  ASSERT_NE(queue, nullptr);
  queue->stop_and_join_for_tests();
}

inline void join_worker(const std::shared_ptr<ai::SearchWorkerHandle>& worker) { join_worker<ai::SearchJob>(worker); }
inline void join_worker(const std::shared_ptr<ai::EmbeddingWorkerHandle>& worker) {
  join_worker<ai::EmbeddingEvent>(worker);
}

}  // namespace tolvarin::test
