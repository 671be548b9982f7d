// The sidecar commands through the real command table: no unlocked database
// needed, refusals as plain texts, arguments checked before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/app_state.h"
#include "support/command_runner.h"
#include "support/sidecar_folder.h"

namespace {

using namespace tolvarin;
using app::Json;

// The members are initialised in the order of their declaration, and each uses the one before it:
// the state takes its sidecar folder from folder, and the runner takes the state. Moving them
// would read a member before it is built.
struct SidecarCommands : ::testing::Test {
  test::SidecarFolder folder;
  std::shared_ptr<app::AppState> state = [this] {
    app::AppStateInit init;
    init.sidecar_dir = folder.path();
    return std::make_shared<app::AppState>(std::move(init));
  }();
  test::CommandRunner runner{state, std::make_shared<test::NoEvents>()};
  const Json whisper = {{"name", "binaries/whisper"}};

  // Copies the base arguments and sets each key of extra on the copy, so whisper itself stays
  // unchanged between calls.
  Json with(Json extra) {
    Json out = whisper;
    for (auto& [k, v] : extra.items()) out[k] = v;
    return out;
  }
};

// The state holds no opened database, so each command answered here shows that it does without the
// unlock guard.
TEST_F(SidecarCommands, LifeOfASidecarWhileTheDatabaseIsLocked) {
  EXPECT_EQ(runner.ok("sidecar_status", whisper), "Stopped");
  EXPECT_EQ(runner.refusal("sidecar_stop", whisper), "sidecar not running");
  EXPECT_EQ(runner.refusal("sidecar_ping", with({{"timeoutMs", 100}})), "sidecar not running");
  EXPECT_TRUE(runner.ok("sidecar_start", whisper).is_null());
  EXPECT_EQ(runner.refusal("sidecar_start", whisper), "sidecar already running");
  EXPECT_EQ(runner.ok("sidecar_status", whisper), "Running");
  EXPECT_EQ(runner.ok("sidecar_ping", with({{"timeoutMs", 5000}})), "pong");

  const Json request = {{"id", "r1"}, {"method", "echo"}, {"payload", {{"b", 1}, {"a", nullptr}}}};
  const Json echoed = runner.ok("sidecar_request", with({{"request", request}, {"timeoutMs", 5000}}));
  // The keys were sent as b, a and come back sorted. The null is kept as a value and not dropped.
  EXPECT_EQ(echoed.dump(), R"({"a":null,"b":1})");
  EXPECT_EQ(runner.ok("sidecar_request_streaming", with({{"request", request}, {"timeoutMs", 5000}})), echoed);
  // ok false is still a success carrying the payload.
  EXPECT_EQ(runner.ok("sidecar_request", with({{"request", {{"id", "f"}, {"method", "fail"}, {"payload", nullptr}}},
                                               {"timeoutMs", 5000}})),
            Json({{"error", "failed on purpose"}}));
  // The sidecar never answers this method within the 100 ms allowed, so the call ends by its own
  // timeout.
  EXPECT_EQ(runner.refusal("sidecar_request",
                           with({{"request", {{"id", "h"}, {"method", "hang"}, {"payload", 1}}}, {"timeoutMs", 100}})),
            "sidecar response timeout");

  // Arguments are checked before anything reaches the sidecar.
  for (const Json& timeout : {Json(1.5), Json(-1), Json("100"), Json(nullptr)}) {
    EXPECT_THAT(
        runner.refusal("sidecar_request", with({{"request", request}, {"timeoutMs", timeout}})).get<std::string>(),
        ::testing::HasSubstr("invalid args `timeoutMs` for command `sidecar_request`"))
        << timeout.dump();
  }
  // The payload is missing here, which is refused, whereas the explicit null of the "fail" request
  // above was accepted.
  EXPECT_THAT(
      runner.refusal("sidecar_request", with({{"request", {{"id", "x"}, {"method", "echo"}}}, {"timeoutMs", 5}}))
          .get<std::string>(),
      ::testing::HasSubstr("invalid args `request`"));

  // Read while the sidecar still runs, since the process has to be looked up by number after the
  // stop.
  const int pid = state->sidecars->pid("binaries/whisper");
  EXPECT_TRUE(runner.ok("sidecar_stop", whisper).is_null());
  EXPECT_EQ(runner.ok("sidecar_status", whisper), "Stopped");
  // The process may take a moment to disappear, so this polls for up to 500 times 10 ms, about 5
  // seconds, and goes on as soon as it is gone.
  for (int i = 0; i < 500 && test::process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(SidecarCommands, ThePageCannotStartAnyOtherProgram) {
  // An absolute path, a path climbing out of the folder and a bare program name are refused alike.
  // Asking for their status is no error and shows that nothing was started.
  for (const char* name : {"/usr/bin/touch", "../../../usr/bin/id", "tolvarin"}) {
    EXPECT_EQ(runner.refusal("sidecar_start", {{"name", name}}),
              "sidecar protocol error: not a sidecar of this application")
        << name;
    EXPECT_EQ(runner.ok("sidecar_status", {{"name", name}}), "Stopped");
  }
}

}  // namespace
