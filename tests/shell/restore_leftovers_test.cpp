// Restores run by the built program (`tolvarin --serve`), looked at on disk:
// what a restore that cannot remove all of the practice it replaces answers
// and leaves, the modes of the folders a restore makes, what the start clears
// of a process that ended too early, and path arguments holding a NUL.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/command_inputs.h"
#include "support/program_child.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLeftoversToken = "restore-leftovers-token";
constexpr const char* kPassword = "Mot-De-Passe-Du-Cabinet-2026";
// The replaced practice's patient, whose name her invoice's file carries.
constexpr const char* kReplacedPatient = "Quatrevaux";

// The program serving one practice in folders of its own under `root`.
class Served {
 public:
  explicit Served(const fs::path& root, const std::map<std::string, std::string>& extra = {})
      : child_({"--serve", "--port", "0"}, environment(root, extra)) {
    std::smatch m;
    const std::string line = child_.first_line();
    EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/.*)"))) << line;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", m.empty() ? 9 : std::stoi(m[1].str()));
    client_->set_read_timeout(std::chrono::seconds(120));
  }

  // The whole answer, {"ok": …, "value": …}.
  nlohmann::json answer(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto res =
        client_->Post("/ipc/" + command, {{"X-Tolvarin-Token", kLeftoversToken}}, args.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << command << ": no answer";
      return {{"ok", false}, {"value", nullptr}};
    }
    return nlohmann::json::parse(res->body);
  }
  nlohmann::json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const nlohmann::json a = answer(command, args);
    EXPECT_TRUE(a["ok"].get<bool>()) << command << ": " << a.dump();
    return a["value"];
  }

  void quit() {
    child_.signal(SIGTERM);
    EXPECT_EQ(child_.wait(), 0);
  }

  static fs::path home(const fs::path& root) { return root / "home"; }
  static fs::path data(const fs::path& root) { return root / "appdata" / "pro.tolvarin"; }
  static fs::path tmp(const fs::path& root) { return root / "tmp"; }

 private:
  static std::map<std::string, std::string> environment(const fs::path& root,
                                                        const std::map<std::string, std::string>& extra) {
    for (const fs::path& dir : {home(root), root / "appdata", tmp(root), root / "run"}) fs::create_directories(dir);
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::map<std::string, std::string> env = {
        {"HOME", home(root).string()},
        {"APPDATA", (root / "appdata").string()},
        {"XDG_DATA_HOME", (home(root) / ".local" / "share").string()},
        {"TMPDIR", tmp(root).string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"TOLVARIN_SERVE_TOKEN", kLeftoversToken},
        {"TOLVARIN_LOG", "warn"},
        {"TOLVARIN_AUTO_UPDATE", "0"},
        {"TOLVARIN_MODEL_HUB_URL", "http://127.0.0.1:9"},
    };
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  tolvarin::test::ProgramChild child_;
  std::unique_ptr<httplib::Client> client_;
};

// A patient with a completed session on the `day` of March 2026 and its
// final invoice, saved as "<base_filename>.pdf" where the program files
// invoices.
void invoice_a_patient(Served& s, const std::string& last_name, const std::string& base_filename, int day) {
  const nlohmann::json usual = tolvarin::test::usual_tariff_input();
  nlohmann::json tariff;
  for (const auto& t : s.ok("list_tariffs")) {
    if (t["label"] == usual["label"]) tariff = t;
  }
  if (tariff.is_null()) tariff = s.ok("create_tariff", {{"input", usual}});
  const nlohmann::json patient = s.ok(
      "create_patient", {{"input", {{"first_name", "Zéphirine"}, {"last_name", last_name}, {"mutuelle_sessions", 0}}}});
  const nlohmann::json session =
      s.ok("create_session",
           {{"input", tolvarin::test::completed_paid_session_input(
                          patient["id"], tariff["id"], "2026-03-" + std::to_string(10 + day) + "T10h00")}});
  const nlohmann::json item = s.ok("prepare_invoice_data", {{"sessionIds", {session["id"]}}, {"mode", "final"}})[0];
  s.ok("save_invoice_pdf", {{"sessionId", session["id"]},
                            {"pdfBytes", "JVBERi0xLjQKJSVFT0YK"},
                            {"invoiceNumber", item["invoice_number"]},
                            {"outputDir", item["output_dir"]},
                            {"baseFilename", base_filename},
                            {"mode", "final"}});
}

// Every path under `roots` whose name holds `text`, and every leftover of a
// restore ("….restore-…", the record of leftovers).
std::vector<std::string> found(const std::vector<fs::path>& roots, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find(text) != std::string::npos || name.find(".restore-") != std::string::npos ||
          name.find(".restore_") != std::string::npos) {
        out.push_back(it->path().string());
      }
    }
  }
  return out;
}

// What in `root` (itself included) others could read: folders not 0700,
// files not 0600.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) return;
    const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 0777) != wanted) out.push_back(p.string() + " " + std::to_string(st.st_mode & 0777));
  };
  check(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    check(it->path());
  }
  return out;
}

// The umask of the practitioner's session, as most systems set it.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace

// One invoice of the replaced practice cannot be removed (the system refuses,
// as for an immutable file). The restore is done all the same and says what
// is left where; that leftover neither blocks nor mislabels a later restore;
// once the obstacle is gone, a start and an unlock leave nothing of the
// replaced practice.
TEST(RestoreLeftovers, WhatCannotBeRemovedIsToldSetAsideAndGoneOnceTheSystemLetsGo) {
  tolvarin::test::TempDir temp;
  const fs::path root = temp.path();
  const std::string held = std::string("Facture-") + kReplacedPatient;
  const fs::path backup_dir = root / "usb";
  std::string backup;
  {
    Served s(root, {{"LD_PRELOAD", TOLVARIN_UNREMOVABLE}, {"TOLVARIN_TEST_UNREMOVABLE", held + ".pdf"}});
    s.ok("save_master_password", {{"password", kPassword}});
    s.ok("unlock_database", {{"password", kPassword}});
    invoice_a_patient(s, "Martin", "Facture-Martin", 1);
    backup = s.ok("create_local_backup", {{"destDir", backup_dir.string()}}).get<std::string>();
    // Made after the backup: what the restore replaces.
    invoice_a_patient(s, kReplacedPatient, held, 2);
    ASSERT_EQ(found({Served::home(root)}, held).size(), 1u);

    for (int restore = 0; restore < 2; ++restore) {
      const nlohmann::json done = s.ok("restore_local_backup", {{"filePath", backup}, {"password", kPassword}});
      ASSERT_TRUE(done.is_object()) << done.dump();
      EXPECT_EQ(done["restored"], true);
      ASSERT_TRUE(done.contains("leftovers")) << "restore " << restore << ": " << done.dump();
      // The replaced practice's invoices, set aside beside the live folder;
      // the second restore still tells of them.
      const std::string aside = (Served::home(root) / "invoices.restore-old-").string();
      int replaced_invoices = 0;
      for (const auto& left : done["leftovers"]) {
        EXPECT_TRUE(fs::exists(left.get<std::string>())) << left;
        if (left.get<std::string>().starts_with(aside)) ++replaced_invoices;
      }
      EXPECT_EQ(replaced_invoices, 1) << done.dump();
      EXPECT_FALSE(fs::exists(Served::home(root) / "invoices.restore-old"));
      // The live invoices are the backup's.
      EXPECT_TRUE(fs::exists(Served::home(root) / "invoices")) << done.dump();
      for (const auto& p : found({Served::home(root) / "invoices"}, held)) ADD_FAILURE() << "live: " << p;
      s.ok("unlock_database", {{"password", kPassword}});
    }
    s.quit();
  }

  // The obstacle gone: started again, then unlocked.
  Served s(root);
  s.ok("unlock_database", {{"password", kPassword}});
  EXPECT_EQ(found({Served::home(root), Served::data(root)}, kReplacedPatient), std::vector<std::string>{});
  EXPECT_EQ(s.ok("restore_local_backup", {{"filePath", backup}, {"password", kPassword}}),
            nlohmann::json({{"restored", true}}));
  EXPECT_EQ(found({Served::home(root), Served::data(root)}, kReplacedPatient), std::vector<std::string>{});
  s.quit();
}

// Under the usual umask, the folders a restore puts in place (the invoices,
// their years and months) and those it keeps in the data folder are the
// owner's alone, as the program makes them.
TEST(RestoreLeftovers, ARestoredPracticeIsItsOwnersAloneWhateverTheUmask) {
  const Umask usual(022);
  tolvarin::test::TempDir temp;
  const fs::path root = temp.path();
  Served s(root);
  s.ok("save_master_password", {{"password", kPassword}});
  s.ok("unlock_database", {{"password", kPassword}});
  invoice_a_patient(s, "Martin", "Facture-Martin", 1);
  const std::string backup = s.ok("create_local_backup", {{"destDir", (root / "usb").string()}}).get<std::string>();
  ASSERT_EQ(open_to_others(Served::home(root) / "invoices"), std::vector<std::string>{});
  EXPECT_EQ(s.ok("restore_local_backup", {{"filePath", backup}, {"password", kPassword}}),
            nlohmann::json({{"restored", true}}));
  s.quit();

  ASSERT_EQ(found({Served::home(root) / "invoices"}, "Facture-Martin").size(), 1u);
  EXPECT_EQ(open_to_others(Served::home(root) / "invoices"), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(Served::data(root)), std::vector<std::string>{});
}

// A backup or restore staging folder that a process stopped in the middle
// left (a copy of the practice) is its owner's alone, and is removed at the
// next start; other folders of the temporary folder are left alone.
TEST(RestoreLeftovers, TheStartRemovesTheStagingFoldersAnEndedProcessLeft) {
  const Umask usual(022);
  tolvarin::test::TempDir temp;
  const fs::path root = temp.path();
  const fs::path tmp = Served::tmp(root);
  auto staging_folders = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("tolvarin-backup-staging-")) out.push_back(e.path());
    }
    return out;
  };
  {
    // Stopped at once: the backup made at the first unlock is still running
    // (most of the time; what it leaves then is looked at).
    Served s(root);
    s.ok("save_master_password", {{"password", kPassword}});
    s.ok("unlock_database", {{"password", kPassword}});
    s.quit();
  }
  for (const auto& left : staging_folders()) EXPECT_EQ(open_to_others(left), std::vector<std::string>{});
  // As an earlier version left them, and a folder that only looks like one.
  const fs::path older = tmp / "tolvarin-backup-staging-0123456789abcdef0123456789abcdef";
  const fs::path other = tmp / "tolvarin-backup-staging-notours";
  for (const fs::path& folder : {older, other}) {
    fs::create_directories(folder / "db");
    tolvarin::test::write_file(folder / "db" / "quenterra.db3", "");
  }

  Served s(root);
  EXPECT_EQ(staging_folders(), std::vector<fs::path>{other});
  EXPECT_TRUE(fs::exists(other / "db" / "quenterra.db3"));
  s.quit();
}

// A path with a NUL in it would act on its text before the NUL: every
// command refuses it when it reads its arguments, before anything is done.
TEST(RestoreLeftovers, APathArgumentHoldingANulIsRefusedAndNothingIsDone) {
  tolvarin::test::TempDir temp;
  const fs::path root = temp.path();
  Served s(root);
  s.ok("save_master_password", {{"password", kPassword}});
  s.ok("unlock_database", {{"password", kPassword}});
  const std::string backup = s.ok("create_local_backup", {{"destDir", (root / "usb").string()}}).get<std::string>();
  const fs::path elsewhere = root / "elsewhere";
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* key;
  };
  // The restores last: one that went ahead would lock the practice.
  const Case cases[] = {
      {"create_local_backup", {{"destDir", elsewhere.string() + std::string(1, '\0') + "/../other"}}, "destDir"},
      {"create_full_backup", {{"destDir", elsewhere.string() + std::string(1, '\0')}}, "destDir"},
      {"open_file_path", {{"filePath", (Served::home(root) / "invoices").string() + std::string(1, '\0')}}, "filePath"},
      {"restore_full_backup",
       {{"artifactDir", (root / "usb").string() + std::string(1, '\0')}, {"password", kPassword}},
       "artifactDir"},
      {"restore_local_backup",
       {{"filePath", backup + std::string(1, '\0') + ".x"}, {"password", kPassword}},
       "filePath"},
  };
  for (const auto& c : cases) {
    const nlohmann::json a = s.answer(c.command, c.args);
    EXPECT_FALSE(a["ok"].get<bool>()) << c.command;
    EXPECT_EQ(a["value"], std::string("invalid args `") + c.key + "` for command `" + c.command +
                              "`: invalid value: a text holding a NUL character, expected a path")
        << a.dump();
  }
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(root / "other"));
  // Nothing was stopped: the practice is still open.
  EXPECT_TRUE(s.answer("list_tariffs")["ok"].get<bool>());
  s.quit();
}
