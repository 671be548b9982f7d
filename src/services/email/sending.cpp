/*
 * Lets a stop cut off running transfers and wait for their operations to finish. Each session
 * guards its pass count, its cuts and its stopped flag with one mutex, and a separate mutex guards
 * the slot holding the current session. Passes and cutoffs share ownership of their session, so a
 * replaced one lives until the last of them is gone.
 */
#include "services/email/sending.h"

#include <utility>

#include "util/log.h"

namespace tolvarin::email {
namespace {

// Long enough for any transfer to notice its cut connection and for a job
// to write its last bookkeeping; a lock never waits longer than this.
constexpr std::chrono::seconds kStopLimit{30};

std::mutex current_mutex;
// Hands out the slot itself, so the caller must hold current_mutex while using the reference.
std::shared_ptr<SendingSession>& current_slot() {
  static std::shared_ptr<SendingSession> current = std::make_shared<SendingSession>();
  return current;
}

}  // namespace

SendingSession::Pass::~Pass() {
  // A moved-from pass has no session and must not lower the count a second time.
  if (!session_) return;
  {
    std::lock_guard lock(session_->mutex_);
    --session_->passes_;
  }
  session_->changed_.notify_all();
}

SendingSession::Cutoff::Cutoff(Cutoff&& other) noexcept
    : session_(std::move(other.session_)), id_(other.id_) {}

SendingSession::Cutoff& SendingSession::Cutoff::operator=(Cutoff&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    id_ = other.id_;
  }
  return *this;
}

SendingSession::Cutoff::~Cutoff() { release(); }

void SendingSession::Cutoff::release() {
  if (!session_) return;
  // Under the session's lock: a stop that is running this cut finishes it
  // before the client it cuts can go.
  std::lock_guard lock(session_->mutex_);
  session_->cuts_.erase(id_);
  session_.reset();
}

std::optional<SendingSession::Pass> SendingSession::enter(const std::shared_ptr<SendingSession>& session) {
  std::lock_guard lock(session->mutex_);
  // Checked and counted under one lock, so a stop either refuses this pass or waits for it.
  if (session->stopped_) return std::nullopt;
  ++session->passes_;
  return Pass(session);
}

SendingSession::Cutoff SendingSession::on_stop(const std::shared_ptr<SendingSession>& session,
                                               std::function<void()> cut) {
  std::lock_guard lock(session->mutex_);
  if (session->stopped_) cut();
  const std::size_t id = session->next_cut_++;
  session->cuts_.emplace(id, std::move(cut));
  return Cutoff(session, id);
}

bool SendingSession::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool SendingSession::wait_for_stop(std::chrono::milliseconds pause) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, pause, [&] { return stopped_; });
}

bool SendingSession::stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
  // Each call of stop runs the registered cuts again, so a cut must bear repetition.
  for (auto& [id, cut] : cuts_) cut();
  // The wait releases the mutex, which lets ~Pass lower the count.
  return changed_.wait_for(lock, limit, [&] { return passes_ == 0; });
}

std::shared_ptr<SendingSession> current_sending_session() {
  std::lock_guard lock(current_mutex);
  return current_slot();
}

void stop_sending() {
  // The copied pointer frees current_mutex before the long wait, so other callers can still fetch
  // the session.
  const auto session = current_sending_session();
  if (!session->stop(kStopLimit)) log::warn("email", "e-mails still running after the stop");
}

void resume_sending() {
  std::lock_guard lock(current_mutex);
  if (current_slot()->stopped()) current_slot() = std::make_shared<SendingSession>();
}

}  // namespace tolvarin::email
