// An e-mail job whose work throws ends as failed, with its sessions free for
// another job, instead of ending the process or seeming to run forever.
#include <gtest/gtest.h>

#include <new>

#include "services/email/jobs.h"
#include "support/log_capture.h"

namespace tolvarin::email {
namespace {

TEST(EmailJobFailure, AJobWhoseWorkThrowsEndsFailedAndLetsItsSessionsGo) {
  test::LogCapture log;
  EmailJobMap jobs;
  EmailSendJob job;
  job.job_id = "job-that-throws";
  jobs.insert(job);
  EmailJobInputs inputs;
  inputs.job_id = job.job_id;
  inputs.session_ids = {11, 12};
  EmailJobEnvironment environment;
  environment.database = []() -> CommandResult<db::PoolHandle> { throw std::bad_alloc(); };

  run_email_send_job(jobs, inputs, std::move(environment));

  const auto ended = jobs.find(job.job_id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "failed");
  EXPECT_EQ(ended->error, "Internal error: [email_send_job] the job stopped on an unexpected failure");
  EXPECT_TRUE(jobs.claim("next-job", {11, 12}).empty()) << "the sessions are still held";
  EXPECT_EQ(log.with_message("worker step failed").size(), 1u);
}

}  // namespace
}  // namespace tolvarin::email
