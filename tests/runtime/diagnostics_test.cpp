// Diagnostics bundles: the folder name, diagnostics.json (members, values,
// exact form), the three newest log files, a missing log folder, failures,
// and the support page and support e-mail through a recording opener.
#include "runtime/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/opener.h"
#include "platform/target.h"
#include "runtime/support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "telemetry_support.h"
#include "util/clock.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace app = tolvarin::app;
namespace platform = tolvarin::platform;
using tolvarin::json::Json;
using tolvarin::test::LogCapture;
using tolvarin::test::read_file;
using tolvarin::test::set_mtime;
using tolvarin::test::TelemetryEnvScope;
using tolvarin::test::TempDir;
using tolvarin::test::utc;
using tolvarin::test::write_file;
using tolvarin::util::ManualClock;
using tolvarin::util::ScopedClock;
using tolvarin::util::SystemTime;

namespace {

// Fixture for the tests below: a temporary tree, a clock that stands still until a test advances
// it, and the sources every bundle is made from. Tests steer the result by changing consent_,
// locked_, env_, clock_ or sources_ before the call, and mostly judge it by reading back what was
// written.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // The fixed instant, 1 March 2026 14:30:05 UTC, is what gives bundle folders their name,
  // diagnostics-20260301-143005.
  DiagnosticsTest() : clock_(std::make_shared<ManualClock>(utc(2026, 3, 1, 14h + 30min + 5s))), scoped_clock_(clock_) {
    fs::create_directories(tmp_ / "support" / "diagnostics");
    sources_.diagnostics_dir = tmp_ / "support" / "diagnostics";
    // The path is set but the folder is not made; add_log creates it, so a test that adds no log
    // runs without a log folder.
    sources_.log_dir = tmp_ / "logs";
    sources_.db_path = tmp_ / "quenterra.db3";
    sources_.telemetry_consent = consent_;
    // Reads locked_ at each call, so a test can change the answer after construction. The lambda
    // holds this and must not outlive the fixture.
    sources_.database_locked = [this] { return locked_.load(); };
  }

  // The time is set after the text is written, since writing would move it to the present. The
  // assertion ends only this helper: a failure is reported, but the calling test goes on.
  void add_log(const std::string& name, SystemTime modified, std::string_view text = "line\n") {
    fs::create_directories(sources_.log_dir);
    write_file(sources_.log_dir / name, text);
    ASSERT_TRUE(set_mtime(sources_.log_dir / name, modified));
  }

  // Parses the file on disk rather than anything held in memory, so the checks cover what was
  // really written.
  Json summary_of(const app::DiagnosticsBundle& b) { return Json::parse(read_file(b.diagnostics_path)); }

  TempDir tmp_;
  TelemetryEnvScope env_;
  // Must stay declared before scoped_clock_, which is built from it: members are initialised in
  // order of declaration.
  std::shared_ptr<ManualClock> clock_;
  ScopedClock scoped_clock_;
  // Shared with sources_, so storing into it here changes the consent that the next bundle sees.
  std::shared_ptr<std::atomic<bool>> consent_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> locked_{true};
  app::DiagnosticsSources sources_;
};

TEST_F(DiagnosticsTest, BundleHoldsTheSummaryAndTheThreeNewestLogs) {
  add_log("app.log.2026-02-24", utc(2026, 2, 24));
  add_log("app.log.2026-02-25", utc(2026, 2, 25));
  add_log("app.log.2026-02-26", utc(2026, 2, 26), "26\n");
  add_log("app.log.2026-02-27", utc(2026, 2, 27), "27\n");
  add_log("app.log.2026-02-28", utc(2026, 2, 28));
  add_log("app.logger", utc(2026, 3, 1), "newest\n");  // the prefix is all that counts
  add_log("App.log.1", utc(2026, 3, 1, 1h));           // case matters
  // This and App.log.1 are newer than app.logger. If the name filter let them in, they would push
  // real logs out of the three places.
  add_log("readme.txt", utc(2026, 3, 1, 2h));
  LogCapture logs("info");

  auto bundle = app::create_diagnostics_bundle(sources_);
  ASSERT_TRUE(bundle) << bundle.error();

  const fs::path dir = sources_.diagnostics_dir / "diagnostics-20260301-143005";
  EXPECT_EQ(bundle->bundle_dir, dir.string());
  EXPECT_EQ(bundle->diagnostics_path, (dir / "diagnostics.json").string());
  // Newest first by modification time: 1 March, 28 February, 27 February. The logs of the 26th and
  // before fall out.
  const std::vector<std::string> newest{"app.logger", "app.log.2026-02-28", "app.log.2026-02-27"};
  EXPECT_EQ(bundle->logs, newest);

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing. A dot sorts
  // before "g", which puts app.logger after the dated logs.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"app.log.2026-02-27", "app.log.2026-02-28", "app.logger",
                                             "diagnostics.json"}));
  EXPECT_EQ(read_file(dir / "app.logger"), "newest\n");
  EXPECT_EQ(read_file(dir / "app.log.2026-02-27"), "27\n");

  // The exact form: members by name, two blanks, one array element per line.
  EXPECT_EQ(read_file(dir / "diagnostics.json"),
            "{\n"
            "  \"app_version\": \"0.3.2\",\n"
            "  \"database_locked\": true,\n"
            "  \"database_path_set\": true,\n"
            "  \"environment\": \"production\",\n"
            "  \"locale\": \"fr\",\n"
            "  \"log_files\": [\n"
            "    \"app.logger\",\n"
            "    \"app.log.2026-02-28\",\n"
            "    \"app.log.2026-02-27\"\n"
            "  ],\n"
            "  \"os\": \"linux\",\n"
            "  \"posthog_enabled\": false,\n"
            "  \"schema_version\": 1,\n"
            "  \"sentry_enabled\": false,\n"
            "  \"telemetry_consent_granted\": false\n"
            "}");

  // The returned value has its own member order, starting with schema_version, unlike the file,
  // whose members are sorted by name.
  EXPECT_EQ(tolvarin::json::compact(bundle->to_json()),
            "{\"schema_version\":1,\"diagnostics_path\":\"" + (dir / "diagnostics.json").string() +
                "\",\"logs\":[\"app.logger\",\"app.log.2026-02-28\",\"app.log.2026-02-27\"],\"bundle_dir\":\"" +
                dir.string() + "\"}");

  auto created = logs.with_message("diagnostics bundle created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, "support");
  EXPECT_EQ(created[0].field("bundle_dir"), dir.string());
  EXPECT_EQ(created[0].field("diagnostics_path"), (dir / "diagnostics.json").string());
}

TEST_F(DiagnosticsTest, WithoutALogFolderOnlyTheSummaryIsWritten) {
  auto bundle = app::create_diagnostics_bundle(sources_);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_TRUE(bundle->logs.empty());
  EXPECT_EQ(summary_of(*bundle).at("log_files"), Json::array());
  // Counts the folder's entries; the single one is diagnostics.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(bundle->bundle_dir), fs::directory_iterator()), 1);
  // An empty array stays on one line, unlike the filled one, which takes a line for each element.
  EXPECT_NE(read_file(bundle->diagnostics_path).find("\"log_files\": [],"), std::string::npos);
}

// Without consent both switches are off, whatever the variables say. With it both are on when the
// variables are unset, and each variable turns off its own switch only. "TRUE" in capitals leaves
// analytics off, so the match depends on case.
TEST_F(DiagnosticsTest, SwitchesFollowConsentAndTheEnvironment) {
  struct Case {
    bool consent;
    std::vector<std::pair<std::string, std::string>> vars;
    bool sentry;
    bool posthog;
  };
  for (const auto& c : std::vector<Case>{
           {false, {}, false, false},
           {false, {{"SENTRY_TELEMETRY_ENABLED", "true"}, {"TOLVARIN_ANALYTICS_ENABLED", "true"}}, false, false},
           {true, {}, true, true},
           {true, {{"SENTRY_TELEMETRY_ENABLED", "false"}}, false, true},
           {true, {{"TOLVARIN_ANALYTICS_ENABLED", "TRUE"}}, true, false},
       }) {
    // A new scope for each case keeps variables from leaking: the fourth case turns Sentry off,
    // and the fifth expects it on again without setting it.
    TelemetryEnvScope env;
    for (const auto& [n, v] : c.vars) env.set(n, v);
    consent_->store(c.consent);
    // The clock does not move between cases, so the folders differ only by suffix; summary_of
    // follows the returned path and reads the right one.
    auto bundle = app::create_diagnostics_bundle(sources_);
    ASSERT_TRUE(bundle) << bundle.error();
    const Json s = summary_of(*bundle);
    EXPECT_EQ(s.at("telemetry_consent_granted"), c.consent);
    EXPECT_EQ(s.at("sentry_enabled"), c.sentry);
    EXPECT_EQ(s.at("posthog_enabled"), c.posthog);
  }
}

TEST_F(DiagnosticsTest, EnvironmentLocaleDatabaseAndPath) {
  env_.set("MODE", "development");
  env_.set("APP_LOCALE", "en");
  locked_ = false;
  // An empty path is what counts as not set; the summary carries only this yes or no.
  sources_.db_path.clear();
  auto bundle = app::create_diagnostics_bundle(sources_);
  ASSERT_TRUE(bundle);
  Json s = summary_of(*bundle);
  EXPECT_EQ(s.at("environment"), "development");
  EXPECT_EQ(s.at("locale"), "en");
  EXPECT_EQ(s.at("database_locked"), false);
  EXPECT_EQ(s.at("database_path_set"), false);

  env_.set("TOLVARIN_ENV", "staging");  // the shell's variable comes before MODE
  // Moves to the next second, so the second bundle gets a plain folder name of its own instead of
  // a numbered one.
  clock_->advance(1s);
  bundle = app::create_diagnostics_bundle(sources_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(summary_of(*bundle).at("environment"), "staging");
}

TEST_F(DiagnosticsTest, BundlesOfTheSameSecondEachGetTheirOwnFolder) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // Only the middle bundle is made with consent, which marks its summary and would show if a
    // later bundle wrote over an earlier one.
    consent_->store(i == 1);
    auto bundle = app::create_diagnostics_bundle(sources_);
    ASSERT_TRUE(bundle) << bundle.error();
    names.push_back(fs::path(bundle->bundle_dir).filename().string());
  }
  // The first folder has no number and the next ones count from 2.
  EXPECT_EQ(names, (std::vector<std::string>{"diagnostics-20260301-143005", "diagnostics-20260301-143005-2",
                                             "diagnostics-20260301-143005-3"}));
  // Each keeps its own summary: a later bundle replaced none.
  for (int i = 0; i < 3; ++i) {
    const Json summary = Json::parse(read_file(sources_.diagnostics_dir / names[i] / "diagnostics.json"));
    EXPECT_EQ(summary.at("telemetry_consent_granted"), i == 1) << names[i];
  }
  clock_->advance(1s);
  auto next = app::create_diagnostics_bundle(sources_);
  ASSERT_TRUE(next);
  // A new second starts again without a number.
  EXPECT_EQ(fs::path(next->bundle_dir).filename(), "diagnostics-20260301-143006");
}

// The clock stands still, so all eight calls want the same folder name and have to settle among
// themselves who gets which.
TEST_F(DiagnosticsTest, BundlesMadeAtOnceNeverShareAFolder) {
  constexpr int kCalls = 8;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed.
  // A failed call leaves its element empty.
  std::vector<std::string> dirs(kCalls);
  {
    // The jthreads join when this block ends, so every result is in place before the vector is
    // sorted.
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        auto bundle = app::create_diagnostics_bundle(sources_);
        if (bundle) dirs[i] = bundle->bundle_dir;
      });
    }
  }
  std::sort(dirs.begin(), dirs.end());
  // unique finds only neighbouring duplicates, hence the sort; it returns the end when there are
  // none.
  EXPECT_EQ(std::unique(dirs.begin(), dirs.end()), dirs.end());
  // An empty string sorts first, so a filled front element proves that every call succeeded.
  EXPECT_NE(dirs.front(), "");
}

TEST_F(DiagnosticsTest, FailuresAnswerTheSystemTextAndLogNothing) {
  LogCapture logs("info");
  // The diagnostics folder is a file: the bundle folder cannot be made.
  fs::remove_all(sources_.diagnostics_dir);
  write_file(sources_.diagnostics_dir, "x");
  auto bundle = app::create_diagnostics_bundle(sources_);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error(), std::make_error_code(std::errc::not_a_directory).message());

  // A log entry that cannot be copied (a folder named like a log file).
  fs::remove(sources_.diagnostics_dir);
  fs::create_directories(sources_.diagnostics_dir);
  add_log("app.log.2026-02-28", utc(2026, 2, 28));
  fs::create_directories(sources_.log_dir / "app.log.folder");
  // Older than the real log, so the folder comes second in the newest-first order and the copy
  // fails only after one file has been copied.
  ASSERT_TRUE(set_mtime(sources_.log_dir / "app.log.folder", utc(2026, 2, 27)));
  bundle = app::create_diagnostics_bundle(sources_);
  ASSERT_FALSE(bundle);
  EXPECT_FALSE(bundle.error().empty());
  // The copy made before the failure stays.
  EXPECT_TRUE(fs::exists(sources_.diagnostics_dir / "diagnostics-20260301-143005" / "app.log.2026-02-28"));
  // The capture has run since the start of the test, so this covers both failed calls.
  EXPECT_FALSE(logs.contains("diagnostics bundle created"));
}

// ---------------------------------------------------------------- support links

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign; a cut-off one at the end is kept as
    // it stands. A plus is not turned into a blank.
    if (s[i] == '%' && i + 2 < s.size()) {
      // Each escape gives one byte, so %C3%A9 becomes the two UTF-8 bytes of é. stoi throws if no
      // hex digit follows.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Slashes at the end of the base are dropped, and an empty device still keeps its parameter. The
// tilde is escaped while *, -, . and _ are not, and a blank becomes %20 rather than a plus.
TEST(SupportLinks, PageAddressEncodesItsParameters) {
  EXPECT_EQ(app::support_page_url("https://tolvarin.app//", "0.3.2", "linux-x86_64", "fr", ""),
            "https://tolvarin.app/support?version=0.3.2&os=linux-x86_64&locale=fr&device=");
  EXPECT_EQ(app::support_page_url("https://tolvarin.app", "0.3.2", "linux-x86_64", "fr FR", "a+b/c~é"),
            "https://tolvarin.app/support?version=0.3.2&os=linux-x86_64&locale=fr%20FR&device=a%2Bb%2Fc%7E%C3%A9");
  EXPECT_EQ(app::support_query_encode("*-._ AZaz09"), "*-._%20AZaz09");
}

TEST_F(DiagnosticsTest, SupportPageOpensThroughTheOpener) {
  platform::RecordingOpener opener;
  LogCapture logs("info");
  ASSERT_TRUE(app::open_support_page(opener, "fr", "dev-42"));
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(opener.opened()[0], "https://tolvarin.app/support?version=0.3.2&os=" + platform::target_name() +
                                    "&locale=fr&device=dev-42");
  EXPECT_TRUE(logs.contains("support page opened"));
  EXPECT_EQ(platform::target_name().rfind("linux-", 0), 0u);

  // Drops the message of the successful call, which would otherwise make the last check fail.
  logs.clear();
  opener.fail_with("no browser");
  auto failed = app::open_support_page(opener, "en", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), tolvarin::CommandError::Kind::Internal);
  EXPECT_EQ(failed.error().message(), "[open_support_page] no browser");
  EXPECT_FALSE(logs.contains("support page opened"));
}

TEST_F(DiagnosticsTest, SupportEmailNamesAFreshBundle) {
  platform::RecordingOpener opener;
  LogCapture logs("info");
  auto bundle = app::open_support_email(opener, sources_);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_TRUE(fs::exists(bundle->diagnostics_path));

  const auto opened = opener.opened();
  // Two openings in a fixed order: the mail first, then the bundle's folder.
  ASSERT_EQ(opened.size(), 2u);
  const std::string& mail = opened[0];
  const std::string prefix = "mailto:support@tolvarin.app?subject=Support%20request%20-%20Tolvarin%200.3.2&body=";
  ASSERT_EQ(mail.rfind(prefix, 0), 0u) << mail;
  const std::string body = mail.substr(prefix.size());
  // A mail program may show a plus literally, so blanks in the body must be written as %20.
  EXPECT_EQ(body.find('+'), std::string::npos);
  EXPECT_NE(body.find("%0D%0A"), std::string::npos);
  EXPECT_NE(body.find("%C3%A9"), std::string::npos);
  EXPECT_EQ(percent_decode(body),
            "Bonjour l'\xC3\xA9quipe support Tolvarin,\r\n"
            "\r\n"
            "Je rencontre un probl\xC3\xA8me avec l'application.\r\n"
            "Pouvez-vous m'aider ?\r\n"
            "\r\n"
            "Dossier diagnostics : " +
                bundle->bundle_dir +
                "\r\n"
                "Fichier diagnostics : " +
                bundle->diagnostics_path +
                "\r\n"
                "\r\n"
                "Merci.");
  EXPECT_EQ(opened[1], platform::file_uri(bundle->bundle_dir));
  auto triggered = logs.with_message("support email flow triggered");
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0].field("bundle_dir"), bundle->bundle_dir);
}

TEST_F(DiagnosticsTest, SupportEmailSucceedsWhenNothingCanBeOpened) {
  platform::RecordingOpener opener;
  opener.fail_with("no mail program");
  auto bundle = app::open_support_email(opener, sources_);
  ASSERT_TRUE(bundle) << bundle.error();
  // The opener records failed attempts too: the folder is still tried after the mail fails, and
  // the caller gets its bundle either way.
  EXPECT_EQ(opener.opened().size(), 2u);
}

// The bundle comes first; when it cannot be made, its error is returned before the opener is used.
TEST_F(DiagnosticsTest, SupportEmailOpensNothingWithoutABundle) {
  platform::RecordingOpener opener;
  fs::remove_all(sources_.diagnostics_dir);
  write_file(sources_.diagnostics_dir, "x");
  auto bundle = app::open_support_email(opener, sources_);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_TRUE(opener.opened().empty());
}

}  // namespace
