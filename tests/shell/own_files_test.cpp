// The files the built program (`tolvarin --serve`) reads from its own
// folders, each replaced in turn by a folder, a FIFO nobody writes and a link
// to /dev/zero: the command that reads it answers at once (within 2 s) with
// an error naming the file, or goes on without it where the file is only a
// help; the program stays alive and its memory stays small.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/program_child.h"
#include "support/temp_dir.h"

// A namespace of its own: the test programs are built as one unit.
namespace own_files {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOwnFilesToken = "own-files-token";
constexpr const char* kPassword = "Mot-De-Passe-Du-Cabinet-2026";
// Far above the program's own few hundred megabytes; an unbounded read of
// /dev/zero passes it within seconds.
constexpr long kMemoryBoundKiB = 1L << 20;
constexpr auto kAnswerBound = 2s;

// The program serving one practice in folders of its own under `root`, with
// every service address on a closed local port.
class Served {
 public:
  explicit Served(const fs::path& root) : child_({"--serve", "--port", "0"}, environment(root)) {
    std::smatch m;
    const std::string line = child_.first_line();
    EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/.*)"))) << line;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", m.empty() ? 9 : std::stoi(m[1].str()));
    // Long enough to tell a hang from a slow answer.
    client_->set_read_timeout(10s);
  }

  nlohmann::json answer(const std::string& command, const nlohmann::json& args) {
    auto res =
        client_->Post("/ipc/" + command, {{"X-Tolvarin-Token", kOwnFilesToken}}, args.dump(), "application/json");
    if (!res) return {{"ok", false}, {"value", "no answer"}};
    return nlohmann::json::parse(res->body);
  }

  // The value of /proc/<pid>/status's line `name` ("" once the program has
  // ended, a zombie included).
  std::string status(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/status");
    std::string line;
    std::map<std::string, std::string> fields;
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 1);
    }
    if (fields["State"].find('Z') != std::string::npos) return "";
    return fields[name];
  }

  static fs::path data(const fs::path& root) { return root / "appdata" / "pro.tolvarin"; }
  static fs::path home(const fs::path& root) { return root / "home"; }

 private:
  static std::map<std::string, std::string> environment(const fs::path& root) {
    for (const fs::path& dir : {home(root), root / "appdata", root / "tmp", root / "run"}) fs::create_directories(dir);
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::string closed = "http://127.0.0.1:9";
    return {
        {"HOME", home(root).string()},
        {"APPDATA", (root / "appdata").string()},
        {"XDG_DATA_HOME", (home(root) / ".local" / "share").string()},
        {"TMPDIR", (root / "tmp").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"TOLVARIN_SERVE_TOKEN", kOwnFilesToken},
        {"TOLVARIN_LOG", "warn"},
        {"TOLVARIN_AUTO_UPDATE", "0"},
        {"TOLVARIN_MODEL_HUB_URL", closed},
        {"API_BASE_URL", closed},
        {"PORTAL_API_BASE_URL", closed},
        {"PORTAL_BASE_URL", closed},
        {"KEYCLOAK_BASE_URL", closed},
        {"BACKUP_SERVICE_URL", closed},
    };
  }

  tolvarin::test::ProgramChild child_;
  std::unique_ptr<httplib::Client> client_;
};

// When the file is put in place: before the program starts with no practice
// (the account's files need none), or before it starts on a practice made
// and locked.
enum class Planted { before_start, practice_locked };

struct Step {
  const char* command;
  nlohmann::json args;
  // Empty: the command succeeds (the file only helps). Otherwise the refusal
  // holds this text.
  std::string refusal;
};

struct Row {
  const char* name;
  std::string file;  // below the application folder
  Planted planted;
  std::vector<Step> steps;
  // Also removed before the file is planted (the earlier format's salt file
  // is read only without a master-key file).
  std::string removed = {};
};

// How a case is named in the test's own output.
void PrintTo(const Row& row, std::ostream* out) { *out << row.file; }

std::string utc_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

const nlohmann::json kUnlock = {{"password", kPassword}};
const nlohmann::json kNone = nlohmann::json::object();

std::string not_regular(const std::string& name) { return name + " is not a regular file"; }

std::vector<Row> rows() {
  return {
      {"config", "config.toml", Planted::before_start,
       {{"get_account_status", kNone, not_regular("config.toml")}, {"save_master_password", kUnlock, ""}}},
      {"auth_pending", "auth_pending.json", Planted::before_start,
       {{"complete_auth_with_code", {{"code", "c0de"}, {"incomingState", "st4te"}}, not_regular("auth_pending.json")}}},
      {"practitioner", "practitioner.json", Planted::before_start,
       {{"get_practitioner_profile", kNone, not_regular("practitioner.json")}}},
      {"invoice_settings", "invoice_setting.json", Planted::practice_locked,
       {{"unlock_database", kUnlock, ""},
        {"get_invoice_settings", kNone, not_regular("invoice_setting.json")},
        {"create_local_backup", {{"destDir", "$HOME"}}, "config/invoice_setting.json"}}},
      {"signing_key", "keys/practitioner_signing.key", Planted::practice_locked,
       {{"unlock_database", kUnlock, ""}}},
      {"master_key", "quenterra.db3.mkw", Planted::practice_locked,
       {{"unlock_database", kUnlock, not_regular("quenterra.db3.mkw")}}},
      // One answer for every unusable recovery file, as for a wrong code.
      {"recovery", "quenterra.db3.rcv", Planted::practice_locked,
       {{"get_recovery_status", kNone, ""},
        {"unlock_with_recovery_code", {{"recoveryCode", "ABCD-EFGH-JKMN-PQRS"}}, "invalid recovery code"}}},
      {"biometric", "quenterra.db3.bio", Planted::practice_locked,
       {{"biometric_availability", kNone, ""}, {"unlock_database", kUnlock, ""}}},
      // The backup worker reads it as soon as the unlock starts it.
      {"backup_metadata", "quenterra.db3.bkm", Planted::practice_locked,
       {{"unlock_database", kUnlock, ""}, {"get_backup_status", kNone, not_regular("quenterra.db3.bkm")}}},
      {"earlier_format_salt", "quenterra.db3.salt", Planted::practice_locked,
       {{"unlock_database", kUnlock, not_regular("quenterra.db3.salt")}}, "quenterra.db3.mkw"},
      {"migration_marker", "quenterra.db3.migration", Planted::practice_locked, {{"unlock_database", kUnlock, ""}}},
      {"first_run_sentinel", "tolvarin.initialized", Planted::practice_locked,
       {{"unlock_database", kUnlock, ""}, {"check_database_state", kNone, ""}}},
      {"database", "quenterra.db3", Planted::practice_locked,
       {{"check_database_state", kNone, ""}, {"unlock_database", kUnlock, not_regular("quenterra.db3")}}},
      {"write_ahead_log", "quenterra.db3-wal", Planted::practice_locked,
       {{"unlock_database", kUnlock, not_regular("quenterra.db3-wal")}}},
      {"write_ahead_index", "quenterra.db3-shm", Planted::practice_locked,
       {{"unlock_database", kUnlock, not_regular("quenterra.db3-shm")}}},
      {"unrecorded_email", "unrecorded-email/0001.sealed", Planted::practice_locked,
       {{"unlock_database", kUnlock, ""}}},
      // The day's log file: the program starts and logs to its error stream.
      {"daily_log", "../quenterra/logs/app.log." + utc_date(), Planted::before_start,
       {{"check_database_state", kNone, ""}}},
  };
}

struct Kind {
  const char* name;
  std::function<void(const fs::path&)> plant;
};

const Kind kKinds[] = {
    {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
    {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
};

// Puts `kind` where `row`'s file is, in place of whatever is there.
void plant(const fs::path& root, const Row& row, const Kind& kind) {
  const fs::path file = Served::data(root) / row.file;
  fs::create_directories(file.parent_path());
  std::error_code ec;
  fs::remove_all(file, ec);
  if (!row.removed.empty()) fs::remove(Served::data(root) / row.removed, ec);
  kind.plant(file);
}

// A practice made once (created, unlocked and locked by the program), whose
// data folder each case starts from: making it is most of a case's time.
const fs::path& practice_template() {
  static tolvarin::test::TempDir made;
  static const bool ready = [] {
    Served served(made.path());
    for (const char* command : {"save_master_password", "unlock_database", "lock_database"}) {
      const nlohmann::json a = served.answer(command, command[0] == 'l' ? kNone : kUnlock);
      EXPECT_TRUE(a["ok"].get<bool>()) << command << ": " << a.dump();
    }
    return true;
  }();
  (void)ready;
  return made.path();
}

void copy_practice(const fs::path& root) {
  fs::create_directories(root / "appdata");
  fs::copy(Served::data(practice_template()), Served::data(root), fs::copy_options::recursive);
}

class OwnFiles : public ::testing::TestWithParam<Row> {};

TEST_P(OwnFiles, SomethingThatIsNoFileInItsPlaceIsRefusedAtOnceAndTheProgramLivesOn) {
  const Row& row = GetParam();
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(row.file + " replaced by " + kind.name);
    tolvarin::test::TempDir temp;
    const fs::path root = temp.path();
    std::unique_ptr<Served> served;
    if (row.planted == Planted::before_start) {
      plant(root, row, kind);
      served = std::make_unique<Served>(root);
    } else {
      copy_practice(root);
      plant(root, row, kind);
      served = std::make_unique<Served>(root);
    }
    for (const Step& step : row.steps) {
      nlohmann::json args = step.args;
      if (args.contains("destDir")) args["destDir"] = Served::home(root).string();
      const auto began = std::chrono::steady_clock::now();
      const nlohmann::json a = served->answer(step.command, args);
      EXPECT_LT(std::chrono::steady_clock::now() - began, kAnswerBound) << step.command;
      if (step.refusal.empty()) {
        EXPECT_TRUE(a["ok"].get<bool>()) << step.command << ": " << a.dump();
      } else {
        EXPECT_FALSE(a["ok"].get<bool>()) << step.command << ": " << a.dump();
        EXPECT_NE(a["value"].dump().find(step.refusal), std::string::npos) << step.command << ": " << a.dump();
      }
    }
    // Still there and still answering, its memory never grown far.
    const nlohmann::json state = served->answer("check_database_state", kNone);
    EXPECT_TRUE(state["ok"].get<bool>()) << state.dump();
    const std::string peak = served->status("VmHWM");
    ASSERT_FALSE(peak.empty()) << "the program has ended";
    EXPECT_LT(std::stol(peak), kMemoryBoundKiB) << "VmHWM" << peak;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFile, OwnFiles, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace own_files
