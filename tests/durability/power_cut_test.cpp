// The power is cut under the real program right after it acknowledged its
// work, and every file and folder goes back to what the disk held at its last
// flush (durability/power_cut.h): issued invoices, a recovery reset, a staged
// update and a restore must all have reached the disk before they were
// acknowledged. The same run with the flushes left out loses work, which
// shows the cut bites.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "durability/power_cut.h"
#include "standins/update_standin.h"
#include "support/program_child.h"
#include "support/temp_dir.h"
#include "support/update_release.h"
#include "util/base64.h"

namespace tolvarin::test {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Starts the real program as a child process several times, cuts the power between starts, and
// gathers what was lost as readable lines. PowerCutRun lays out the folders, the update server and
// the environment, while Server wraps one start and its HTTP calls. losses() takes the steps in a
// fixed order, and they leave in members what later ones compare with: session ids, issued bytes,
// the recovery code, the password that opens and the backup file. The program must have ended
// before each cut.
constexpr const char* kToken = "power-cut-test-token";
constexpr const char* kFirstPassword = "Mot-De-Passe-Avant-Coupure-2026";
constexpr const char* kNewPassword = "Mot-De-Passe-Apres-Recuperation";

// The program serving on loopback, called as the page calls it.
class Server {
 public:
  explicit Server(const std::map<std::string, std::string>& env) : child_({"--serve", "--port", "0"}, env) {
    std::smatch m;
    const std::string line = child_.first_line();
    if (std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/.*)"))) {
      client_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(m[1].str()));
      client_->set_read_timeout(std::chrono::seconds(120));
    }
  }
  bool up() const { return client_ != nullptr; }

  // {ok, value}; ok false with the reason when the call did not answer.
  Json answer(const std::string& command, const Json& args = Json::object()) {
    auto res = client_->Post("/ipc/" + command, {{"X-Tolvarin-Token", kToken}}, args.dump(), "application/json");
    if (!res) return {{"ok", false}, {"value", "no answer"}};
    return Json::parse(res->body);
  }
  // For steps that have to succeed: a refusal fails the test, but the run goes on with whatever
  // value came back. Where a refusal is itself a possible loss, answer() is used instead.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    Json a = answer(command, args);
    EXPECT_TRUE(a["ok"].get<bool>()) << command << ": " << a.dump();
    return a["value"];
  }

  // Killed: whatever it still held in memory is gone.
  void kill() {
    child_.signal(SIGKILL);
    child_.wait();
  }
  int wait() { return child_.wait(); }
  void signal_quit() {
    child_.signal(SIGTERM);
    EXPECT_EQ(child_.wait(), 0);
  }

 private:
  ProgramChild child_;
  std::unique_ptr<httplib::Client> client_;
};

// The same i gives the same bytes and another i gives others, so a mixed-up or damaged invoice
// shows in a plain comparison. For i = 1 the numbers start 1, 7920, 5832; the third is (2 * 7919 +
// 1) % 10007.
std::string pdf(int i) {
  std::string bytes = "%PDF-1.7\n% facture " + std::to_string(i) + "\n";
  for (int n = 0; n < 2000; ++n) bytes += std::to_string((n * 7919 + i) % 10007) + " ";
  return bytes + "\n%%EOF\n";
}

class PowerCutRun {
 public:
  // A cut rolls back home_ and app_ alone. The temporary folder, the runtime folder, the published
  // update and the record lie beside them under root_ and keep their content.
  explicit PowerCutRun(bool flushes) : cut_(root_ / "record", {home_, app_}, flushes) {
    // The folders the practitioner's account already had before the run.
    for (const fs::path& f : {home_ / "pro.tolvarin", tmp_, app_, published_}) fs::create_directories(f);
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all);
    test::write_file(app_ / "tolvarin-data.bin", "the program before the update");
    update_ = standins::make_update_server(published_);
    EXPECT_TRUE(update_->start());
    const auto key = make_signing_key(root_ / "keys");
    // The archive has to exist before publish_manifest, because the signature is made over the
    // finished file. The matching public key reaches the program through TOLVARIN_UPDATE_PUBKEY.
    make_package(published_ / "tolvarin.tar.gz", package_);
    publish_manifest(published_, "0.3.3", update_->base_url() + "/tolvarin-downloads/tolvarin.tar.gz",
                     sign_file(key, published_ / "tolvarin.tar.gz"));
    // APPDATA and HOME both point at home_, so the practice's data land in a folder that the cut
    // rolls back.
    env_ = {{"APPDATA", home_.string()},
            {"HOME", home_.string()},
            {"TMPDIR", tmp_.string()},
            {"XDG_RUNTIME_DIR", run_.string()},
            {"TOLVARIN_SERVE_TOKEN", kToken},
            {"TOLVARIN_LOG", "warn"},
            {"TOLVARIN_INSTALL_DIR", app_.string()},
            {"TOLVARIN_UPDATE_ENDPOINT", update_->base_url() + "/tolvarin-downloads/latest.json"},
            {"TOLVARIN_UPDATE_PUBKEY", key.public_key}};
    for (const auto& [k, v] : cut_.environment()) env_[k] = v;
  }

  // Everything acknowledged that the cuts took back.
  std::vector<std::string> losses() {
    set_up_the_practice();
    invoice_recover_and_stage_an_update();
    cut_.cut();
    // False means that the program or its database no longer opens, so a restore could not be
    // tried; the reason is already in lost_.
    if (check_update_invoices_and_recovery()) {
      restore_and_kill();
      cut_.cut();
      check_restore_clean_up();
    }
    return lost_;
  }

 private:
  // Before the watch: a practice with its sessions and a recovery code, on
  // the disk for good.
  void set_up_the_practice() {
    std::map<std::string, std::string> unwatched = env_;
    // Without the shim's variables this start is not recorded, so the cut measures the later work
    // and not this groundwork.
    for (const auto& [k, v] : cut_.environment()) unwatched.erase(k);
    Server s(unwatched);
    ASSERT_TRUE(s.up());
    s.ok("save_master_password", {{"password", kFirstPassword}});
    s.ok("unlock_database", {{"password", kFirstPassword}});
    const Json tariff = s.ok("create_tariff", {{"input",
                                                {{"label", "Séance individuelle"},
                                                 {"invoice_label", nullptr},
                                                 {"amount", 60},
                                                 {"amount_minor", 6000},
                                                 {"currency", "EUR"},
                                                 {"is_active", true},
                                                 {"is_cancellation", false},
                                                 {"is_default", true}}}});
    const Json patient =
        s.ok("create_patient", {{"input", {{"first_name", "Léa"}, {"last_name", "Martin"}, {"mutuelle_sessions", 0}}}});
    for (int i = 0; i < 3; ++i) {
      const Json session = s.ok("create_session", {{"input",
                                                    {{"patient_id", patient["id"]},
                                                     {"date_start", "2026-03-0" + std::to_string(i + 2) + "T10h00"},
                                                     {"duration_min", 45},
                                                     {"modality", "in_person"},
                                                     {"motive", i == 0 ? "new_patient" : "follow_up"},
                                                     {"status", "completed"},
                                                     {"payment_status", "paid"},
                                                     {"tariff_id", tariff["id"]},
                                                     {"payment_method", nullptr}}}});
      sessions_.push_back(session.is_object() ? session["id"].get<std::int64_t>() : session.get<std::int64_t>());
    }
    used_code_ = s.ok("generate_recovery_code", {{"currentPassword", kFirstPassword}}).get<std::string>();
    s.ok("lock_database");
    s.signal_quit();
  }

  // Invoices issued, the recovery code used for a new password, an update
  // staged (the program ends once it is): all acknowledged.
  void invoice_recover_and_stage_an_update() {
    Server s(env_);
    ASSERT_TRUE(s.up());
    s.ok("unlock_database", {{"password", kFirstPassword}});
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      const Json item = s.ok("prepare_invoice_data", {{"sessionIds", {sessions_[i]}}})[0];
      const std::string bytes = pdf(static_cast<int>(i));
      s.ok("save_invoice_pdf", {{"sessionId", sessions_[i]},
                                {"pdfBytes", util::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))},
                                {"invoiceNumber", item["invoice_number"]},
                                {"outputDir", item["output_dir"]},
                                {"baseFilename", item["base_filename"]},
                                {"mode", "final"}});
      issued_[sessions_[i]] = bytes;
    }
    // Locked first, so that it is the recovery code and not the already open database that gives
    // access for the reset.
    s.ok("lock_database");
    s.ok("unlock_with_recovery_code", {{"recoveryCode", used_code_}});
    s.ok("reset_password_after_recovery", {{"newPassword", kNewPassword}});
    const Json offer = s.ok("plugin:updater|check");
    (void)s.answer("plugin:updater|download_and_install", {{"rid", offer["rid"]}});
    // The call above may go unanswered because the program ends, so its result is dropped and exit
    // code 0 is what counts. Waiting also makes sure the process is gone before the cut.
    EXPECT_EQ(s.wait(), 0);
  }

  // False when nothing more can be checked.
  bool check_update_invoices_and_recovery() {
    Server s(env_);  // applies the staged update first
    if (!s.up()) return lose("the program does not start after the cut");
    for (const auto& [name, bytes] : package_) {
      std::error_code ec;
      if (!fs::exists(app_ / name, ec)) {
        lose("update: " + name + " not installed");
      } else if (test::read_file(app_ / name) != bytes) {
        // The size helps tell the cases apart: for tolvarin-data.bin, 29 bytes is the old program,
        // 0 an emptied file and 200000 a file of full length with wrong content.
        lose("update: " + name + " is not the update's (" + std::to_string(fs::file_size(app_ / name)) + " bytes)");
      }
    }
    if (fs::exists(app_ / ".tolvarin-update")) lose("update: still staged");
    if (!s.answer("unlock_database", {{"password", kNewPassword}})["ok"].get<bool>()) {
      lose("the new password does not open");
      // The key file of before the reset came back: what else did?
      password_ = kFirstPassword;
      // password_ now holds the old password, so if it opens, the later unlocks and the restore go
      // on with it and the remaining checks can still run.
      if (!s.answer("unlock_database", {{"password", password_}})["ok"].get<bool>()) {
        return lose("neither password opens");
      }
    }
    for (const auto& [id, bytes] : issued_) {
      const Json session = s.ok("get_session_profile", {{"id", id}});
      const std::string stored =
          session["invoice_file_path"].is_string() ? session["invoice_file_path"].get<std::string>() : "";
      if (stored.empty()) {
        lose("invoice of session " + std::to_string(id) + ": not recorded");
        continue;
      }
      // A stored path may be absolute or relative to home_: "invoices/a.pdf" is looked up as
      // home_/invoices/a.pdf.
      const fs::path file = stored.starts_with("/") ? fs::path(stored) : home_ / stored;
      std::error_code ec;
      if (!fs::exists(file, ec)) {
        lose("invoice " + stored + ": missing");
      } else if (fs::file_size(file) == 0) {
        lose("invoice " + stored + ": empty");
      } else if (test::read_file(file) != bytes) {
        lose("invoice " + stored + ": changed");
      }
    }
    s.ok("lock_database");
    // The code was spent before the cut, so a refusal is the right answer here; opening would mean
    // the disk went back to a state before its use.
    if (s.answer("unlock_with_recovery_code", {{"recoveryCode", used_code_}})["ok"].get<bool>()) {
      lose("the used recovery code opens the database again");
    }
    s.ok("unlock_database", {{"password", password_}});
    // The backup goes to a folder outside the watched ones, so the second cut does not touch the
    // file the restore reads.
    backup_file_ = s.ok("create_local_backup", {{"destDir", (root_ / "exported").string()}}).get<std::string>();
    return true;
  }

  // A restore acknowledged, then the program killed at once.
  void restore_and_kill() {
    Server s(env_);
    ASSERT_TRUE(s.up());
    s.ok("restore_local_backup", {{"filePath", backup_file_}, {"password", password_}});
    // SIGKILL cannot be caught, so no work at exit can finish what the restore left undone; what
    // it acknowledged has to stand by itself.
    s.kill();
  }

  // The next start leaves nothing of the swap beside the practice.
  void check_restore_clean_up() {
    Server s(env_);
    if (!s.up()) {
      lose("the program does not start after the restore's cut");
      return;
    }
    for (const fs::path& left : {home_ / "invoices.restore-old", home_ / "invoices.restore-new",
                                 home_ / "pro.tolvarin" / "quenterra.restore_rollback"}) {
      if (fs::exists(left)) lose("restore: " + left.filename().string() + " left after the next start");
    }
    const Json unlocked = s.answer("unlock_database", {{"password", password_}});
    if (!unlocked["ok"].get<bool>()) lose("the restored practice does not open: " + unlocked["value"].dump());
  }

  // Returns false so that a check can record its reason and give up in one statement, as in
  // "return lose(...)".
  bool lose(const std::string& what) {
    lost_.push_back(what);
    return false;
  }

  // Members are built in the order they stand here: root_ before the paths under it, and home_ and
  // app_ before cut_, whose constructor takes them. root_ is also destroyed last, after the update
  // server that was given a folder inside it.
  TempDir root_;
  fs::path home_ = root_ / "home";
  fs::path app_ = root_ / "app";
  fs::path tmp_ = root_ / "tmp";
  fs::path run_ = root_ / "run";
  fs::path published_ = root_ / "published";
  PowerCut cut_;
  std::unique_ptr<standins::StandinServer> update_;
  // The two files try different things: one is long enough to be cut short, the other sits in a
  // subfolder that app_ lacks before the update, so the new folder must reach the disk as well.
  const std::map<std::string, std::string> package_{{"tolvarin-data.bin", std::string(200000, 'u')},
                                                    {"lib/libextra.so", "the library of the new version"}};
  std::map<std::string, std::string> env_;
  std::vector<std::int64_t> sessions_;
  std::map<std::int64_t, std::string> issued_;
  std::string used_code_;
  std::string password_ = kNewPassword;
  std::string backup_file_;
  std::vector<std::string> lost_;
};

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

TEST(PowerCut, NothingAcknowledgedIsLost) {
  const auto lost = PowerCutRun(true).losses();
  EXPECT_TRUE(lost.empty()) << listed(lost);
}

TEST(PowerCut, WithoutFlushesAcknowledgedWorkIsLost) {
  const auto lost = PowerCutRun(false).losses();
  // One loss is enough. Which ones appear is not fixed by the test, so they are printed for
  // whoever reads the log.
  EXPECT_FALSE(lost.empty());
  std::cout << "lost without flushes:" << listed(lost) << "\n";
}

}  // namespace
}  // namespace tolvarin::test
