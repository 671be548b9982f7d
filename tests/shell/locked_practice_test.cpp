// The built program (`tolvarin --serve`) run through a practitioner's day,
// looked at from outside: what it reaches (name lookups, connections), what
// it writes and with which modes, and what its memory still holds once the
// database is locked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standins/account_standin.h"
#include "standins/backup_service_standin.h"
#include "support/command_inputs.h"
#include "support/model_hub.h"
#include "support/program_child.h"
#include "support/smtp_peer.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Texts planted on the way, to be looked for afterwards.
constexpr const char* kMasterPassword = "Maitre-Zephyrine-4417-Ouvre";
constexpr const char* kAccountPassword = "Compte-Hibiscus-5521-Login";
constexpr const char* kSmtpPassword = "Smtp-Quokka-8823-Secret";
constexpr const char* kFirstName = "Zephirinne";
constexpr const char* kLastName = "Quatrevaux";
constexpr const char* kNoteWord = "Vermillonade";
constexpr const char* kAccountEmail = "claire.martin@cabinet-exemple.fr";
constexpr const char* kPatientEmail = "zephirinne.quatrevaux@exemple.fr";
constexpr const char* kLockedPracticeToken = "locked-practice-token";

// One practice served by the program in folders of its own (home, roaming
// data, temporary, runtime), with the account, backup and model hub
// stand-ins beside it.
class ServedPractice {
 public:
  explicit ServedPractice(const std::map<std::string, std::string>& extra_environment = {}) {
    for (const fs::path& dir : {home(), appdata(), tmp(), runtime()}) fs::create_directories(dir);
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    account_.add_user({kAccountEmail, kAccountPassword, nlohmann::json()});
    EXPECT_TRUE(account_.start());
    EXPECT_TRUE(backup_.start());

    std::map<std::string, std::string> env = {
        {"HOME", home().string()},
        {"APPDATA", appdata().string()},
        {"TMPDIR", tmp().string()},
        {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
        {"XDG_CACHE_HOME", (home() / ".cache").string()},
        {"XDG_CONFIG_HOME", (home() / ".config").string()},
        {"XDG_RUNTIME_DIR", runtime().string()},
        {"TOLVARIN_SERVE_TOKEN", kLockedPracticeToken},
        {"TOLVARIN_LOG", "warn"},
        {"TOLVARIN_MODEL_HUB_URL", hub_.server().base_url()},
        {"BACKUP_SERVICE_URL", backup_.base_url()},
    };
    for (const auto& [name, value] : account_.environment()) env[name] = value;
    for (const auto& [name, value] : extra_environment) env[name] = value;
    program_ = std::make_unique<tolvarin::test::ProgramChild>(std::vector<std::string>{"--serve", "--port", "0"}, env);
    std::smatch m;
    const std::string line = program_->first_line();
    EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/.*)"))) << line;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", m.empty() ? 9 : std::stoi(m[1].str()));
    client_->set_read_timeout(120, 0);
  }

  ~ServedPractice() {
    program_.reset();
    backup_.stop();
    account_.stop();
  }

  // The whole answer, {"ok": …, "value": …}.
  nlohmann::json answer(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto res =
        client_->Post("/ipc/" + command, {{"X-Tolvarin-Token", kLockedPracticeToken}}, args.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << command << ": no answer";
      return nlohmann::json{{"ok", false}, {"value", nullptr}};
    }
    return nlohmann::json::parse(res->body);
  }

  // The command's value; a refusal fails the test.
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const nlohmann::json a = answer(command, args);
    EXPECT_TRUE(a["ok"].get<bool>()) << command << ": " << a.dump();
    return a["value"];
  }

  // Signed in, the database created and unlocked, the usual tariff, and one
  // patient with a past session carrying a note.
  void open_practice() {
    call("login_with_password", {{"email", kAccountEmail}, {"password", kAccountPassword}});
    call("save_master_password", {{"password", kMasterPassword}});
    call("unlock_database", {{"password", kMasterPassword}});
    unlocked_at_ = std::chrono::steady_clock::now();
    const nlohmann::json tariff = call("create_tariff", {{"input", tolvarin::test::usual_tariff_input()}});
    patient_id_ = call("create_patient", {{"input",
                                           {{"first_name", kFirstName},
                                            {"last_name", kLastName},
                                            {"email", kPatientEmail},
                                            {"mutuelle_sessions", 0}}}})["id"];
    const nlohmann::json session =
        tolvarin::test::completed_paid_session_input(patient_id_, tariff["id"], "2026-03-02T10h00");
    session_id_ = call("create_session", {{"input", session}})["id"];
    call("update_session_note", {{"input",
                                  {{"session_id", session_id_},
                                   {"content_raw", std::string("<p>Angoisse nocturne ") + kNoteWord +
                                                       " persistante depuis le déménagement.</p>"}}}});
  }

  // The note embedded by the model fetched at unlock (the vector index
  // counts it) and found again by the global search.
  void search_the_note() {
    wait_for_file("vector-index", [](const fs::path& p) {
      std::ifstream meta(p);
      const nlohmann::json j = nlohmann::json::parse(meta, nullptr, false);
      return p.filename() == "meta.json" && j.is_object() && j.value("count", 0) >= 1;
    });
    for (int i = 0; i < 300; ++i) {
      if (!call("search_global", {{"query", kNoteWord}})["notes"].empty()) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the note was never found";
  }

  // Invoices and e-mails go through `smtp`, with the SMTP password (which
  // is stored, answered to the page and sent to the server).
  void use_smtp(const tolvarin::test::SmtpPeer& smtp) {
    nlohmann::json settings = call("get_invoice_settings");
    settings["smtp_host"] = "127.0.0.1";
    settings["smtp_port"] = smtp.port();
    settings["smtp_security"] = "none";
    settings["smtp_username"] = smtp.options().user;
    settings["smtp_password"] = smtp.options().password;
    settings["smtp_from_email"] = smtp.options().user;
    call("update_invoice_settings", {{"settings", settings}});
  }

  // The session's invoice (or, with "preview", the sample invoice of the
  // settings) rendered by "the page" and handed to the core, as base64.
  void save_the_invoice(const std::string& mode = "final", const std::string& pdf = "JVBERi0xLjQKJSVFT0YK") {
    const nlohmann::json item = mode == "preview"
                                    ? call("prepare_preview_invoice_data")
                                    : call("prepare_invoice_data", {{"sessionIds", {session_id_}}, {"mode", mode}})[0];
    const nlohmann::json save = {{"sessionId", mode == "preview" ? 0 : session_id_},
                                 {"pdfBytes", pdf},
                                 {"invoiceNumber", item["invoice_number"]},
                                 {"outputDir", item["output_dir"]},
                                 {"baseFilename", item["base_filename"]},
                                 {"mode", mode}};
    // A worker still indexing the note may hold the database for a moment
    // (the save then answers "database is locked"); that is not what these
    // tests look at, so the save is tried again.
    nlohmann::json a = answer("save_invoice_pdf", save);
    for (int i = 0; i < 50 && a["value"] == nlohmann::json{{"Database", "database is locked"}}; ++i) {
      std::this_thread::sleep_for(100ms);
      a = answer("save_invoice_pdf", save);
    }
    EXPECT_TRUE(a["ok"].get<bool>()) << a.dump();
  }

  // Polls an invoice e-mail job (at most two minutes) until it has ended.
  nlohmann::json wait_for_job(const std::string& job_id) {
    nlohmann::json job;
    for (int i = 0; i < 1200; ++i) {
      job = call("get_email_send_job_status", {{"jobId", job_id}});
      if (job["status"] != "running") return job;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the job did not end: " << job.dump();
    return job;
  }

  // Waits (at most a minute) until a file `wanted` accepts lies somewhere in
  // `folder` of the program's data (the model fetched at unlock in
  // "models", a managed backup in "backups").
  void wait_for_file(const std::string& folder, const std::function<bool(const fs::path&)>& wanted) {
    for (int i = 0; i < 600; ++i) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(appdata() / "pro.tolvarin" / folder, ec)) {
        if (wanted(e.path())) return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "nothing came into " << folder;
  }

  fs::path home() const { return root_ / "home"; }
  fs::path appdata() const { return root_ / "appdata"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path runtime() const { return root_ / "runtime"; }
  const fs::path& root() const { return root_.path(); }
  pid_t pid() const { return program_->pid(); }
  std::int64_t session_id() const { return session_id_; }
  std::chrono::steady_clock::time_point unlocked_at() const { return unlocked_at_; }

  // The folders the program keeps as its own: its data and logs, the
  // invoices, its part of the temporary folder, its runtime socket.
  std::vector<fs::path> own_folders() const {
    return {appdata() / "pro.tolvarin", appdata() / "quenterra",   home() / "invoices",
            tmp() / "tolvarin",         tmp() / "tolvarin-backup", runtime()};
  }
  bool in_own_folder(const fs::path& path) const {
    const std::string p = path.lexically_normal().string();
    for (const fs::path& own : own_folders()) {
      const std::string o = own.string();
      // tolvarin-backup* are the backup's staging folders.
      if (p == o || p.starts_with(o + "/") || (own.filename() == "tolvarin-backup" && p.starts_with(o))) return true;
    }
    return false;
  }

 private:
  tolvarin::test::TempDir root_;
  tolvarin::standins::AccountStandin account_;
  tolvarin::standins::BackupServiceStandin backup_{account_};
  tolvarin::test::ModelHub hub_;
  std::unique_ptr<tolvarin::test::ProgramChild> program_;
  std::unique_ptr<httplib::Client> client_;
  std::chrono::steady_clock::time_point unlocked_at_;
  std::int64_t patient_id_ = 0;
  std::int64_t session_id_ = 0;
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The text as UTF-16 (little-endian), as the Unicode library holds texts.
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// How often each text occurs in the readable memory of process `pid`.
std::map<std::string, int> occurrences_in_memory(pid_t pid, const std::vector<std::string>& texts) {
  std::map<std::string, int> found;
  for (const auto& t : texts) found[t] = 0;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << "cannot read the program's memory";
  std::string line;
  std::string region;
  while (mem >= 0 && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    if (permissions.empty() || permissions[0] != 'r') continue;
    const auto dash = range.find('-');
    const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    region.resize(to - from);
    const ssize_t got = ::pread(mem, region.data(), region.size(), static_cast<off_t>(from));
    if (got <= 0) continue;  // [vvar] and the like
    const std::string_view view(region.data(), static_cast<std::size_t>(got));
    for (const auto& t : texts) {
      for (const std::string& form : {t, utf16(t)}) {
        for (auto at = view.find(form); at != std::string_view::npos; at = view.find(form, at + 1)) ++found[t];
      }
    }
  }
  if (mem >= 0) ::close(mem);
  return found;
}

// The same, once the ended session's last work has let go of the database:
// the lock answers without waiting for a worker finishing its step, so what
// is found is looked for again, for a few seconds, until none is.
std::map<std::string, int> occurrences_once_locked(pid_t pid, const std::vector<std::string>& texts) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto found = occurrences_in_memory(pid, texts);
    const bool none = std::all_of(found.begin(), found.end(), [](const auto& f) { return f.second == 0; });
    if (none || std::chrono::steady_clock::now() >= until) return found;
    std::this_thread::sleep_for(200ms);
  }
}

// One recorded event of the I/O recorder: program, kind, detail.
struct Recorded {
  std::string program;
  std::string kind;
  std::string detail;
};

std::vector<Recorded> read_record(const fs::path& file) {
  std::vector<Recorded> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string pid;
    Recorded r;
    fields >> pid >> r.program >> r.kind;
    std::getline(fields >> std::ws, r.detail);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The inference library's vendor collector was looked up 15 to 24 s after
// unlock, so the program is kept running past that.
TEST(LockedPractice, LooksUpNoOtherHostAndWritesNothingOutsideItsOwnFolders) {
  tolvarin::test::TempDir record_dir;
  const fs::path record = record_dir / "io.txt";
  ServedPractice practice({{"LD_PRELOAD", TOLVARIN_IO_RECORDER}, {"TOLVARIN_IO_RECORD", record.string()}});
  practice.open_practice();
  practice.search_the_note();
  practice.save_the_invoice();
  practice.call("lock_database");
  std::this_thread::sleep_until(practice.unlocked_at() + 30s);

  const auto events = read_record(record);
  ASSERT_FALSE(events.empty()) << "nothing recorded: the recorder was not loaded";
  int writes = 0;
  for (const auto& e : events) {
    if (e.program != "tolvarin") continue;
    if (e.kind == "lookup") {
      EXPECT_TRUE(e.detail == "127.0.0.1" || e.detail == "localhost") << "looked up " << e.detail;
    } else if (e.kind == "connect") {
      EXPECT_TRUE(e.detail.starts_with("127.0.0.1:") || e.detail.starts_with("[::1]:")) << "connected to " << e.detail;
    } else if (e.kind == "write") {
      ++writes;
      EXPECT_TRUE(practice.in_own_folder(e.detail) || e.detail == "/dev/null") << "wrote " << e.detail;
    }
  }
  EXPECT_GT(writes, 0);

  // What the recorder cannot see (a library's raw system calls) is on disk:
  // the folders handed to the program hold its own folders and nothing else.
  for (auto it = fs::recursive_directory_iterator(practice.root()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (practice.in_own_folder(p)) {
      it.disable_recursion_pending();
      continue;
    }
    const bool given =
        p == practice.home() || p == practice.appdata() || p == practice.tmp() || p == practice.runtime();
    EXPECT_TRUE(given) << "found " << p;
  }
}

TEST(LockedPractice, KeepsNoSecretNorPatientInMemoryOnceLocked) {
  tolvarin::test::SmtpPeer smtp({"none", "cabinet@example.test", kSmtpPassword});
  ServedPractice practice;
  practice.open_practice();
  const std::string recovery_code = practice.call("generate_recovery_code", {{"currentPassword", kMasterPassword}});

  practice.use_smtp(smtp);
  EXPECT_EQ(practice.call("get_invoice_settings")["smtp_password"], kSmtpPassword);
  EXPECT_EQ(practice.call("test_smtp_connection")["status"], "ok");

  practice.search_the_note();
  practice.call("search_patients", {{"query", kLastName}});
  practice.call("get_all_patients");
  practice.call("list_sessions", {{"query", nlohmann::json::object()}});
  practice.call("get_session", {{"id", practice.session_id()}});
  practice.save_the_invoice();
  practice.call("lock_database");

  // A second session opened with the recovery code, then locked again.
  practice.call("unlock_with_recovery_code", {{"recoveryCode", recovery_code}});
  practice.call("reset_password_after_recovery", {{"newPassword", kMasterPassword}});
  practice.call("get_all_patients");
  practice.call("lock_database");

  const std::vector<std::string> secrets = {kMasterPassword, kAccountPassword, kSmtpPassword, recovery_code};
  const std::vector<std::string> practice_texts = {kNoteWord,         lower(kNoteWord),  kFirstName,
                                                   upper(kFirstName), lower(kFirstName), kLastName,
                                                   upper(kLastName),  lower(kLastName)};
  std::vector<std::string> all = secrets;
  all.insert(all.end(), practice_texts.begin(), practice_texts.end());
  for (const auto& [text, count] : occurrences_once_locked(practice.pid(), all)) {
    EXPECT_EQ(count, 0) << "\"" << text << "\" is still in the program's memory";
  }
}

// An invoice e-mail job whose server takes the message and holds back its
// answer meets the lock in one of two ways: still waiting for the answer
// (the lock cuts it off), or already failed on its time limit (shortened for
// the test by a preloaded shim; the program's own is a minute). Either way,
// once the lock has answered nothing of the e-mail is left in memory: not
// the SMTP password, nor the patient's address or names, nor the invoice.
TEST(LockedPractice, KeepsNothingOfAnEmailTheServerHeldOnceLocked) {
  const std::string pdf = "%PDF-1.4\n% Ornithorynque-Facture-5517\n%%EOF\n";
  const std::string pdf_base64 =
      tolvarin::util::base64_encode({reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()});
  const struct {
    const char* name;
    bool times_out;
  } cases[] = {{"on the wire at the lock", false}, {"timed out before the lock", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvarin::test::SmtpPeer smtp({"none", "cabinet@example.test", kSmtpPassword});
    std::map<std::string, std::string> environment;
    if (c.times_out) {
      environment = {{"LD_PRELOAD", TOLVARIN_SMTP_TIME_LIMIT}, {"TOLVARIN_TEST_SMTP_TIME_LIMIT_MS", "3000"}};
    }
    ServedPractice practice(environment);
    practice.open_practice();
    practice.use_smtp(smtp);
    practice.save_the_invoice("final", pdf_base64);

    smtp.set_fault("hold_data");
    const nlohmann::json job_id =
        practice.call("enqueue_send_invoice_email", {{"sessionIds", {practice.session_id()}}});
    ASSERT_EQ(smtp.wait_for(1), 1u);
    if (c.times_out) {
      const nlohmann::json job = practice.wait_for_job(job_id.get<std::string>());
      EXPECT_EQ(job["status"], "failed");
      EXPECT_NE(job["error"].get<std::string>().find("[send_email_smtp]"), std::string::npos) << job.dump();
    }
    practice.call("lock_database");

    const std::vector<std::string> texts = {kSmtpPassword, kPatientEmail,           kFirstName,
                                            kLastName,     "Ornithorynque-Facture", pdf_base64};
    for (const auto& [text, count] : occurrences_once_locked(practice.pid(), texts)) {
      EXPECT_EQ(count, 0) << "\"" << text << "\" is still in the program's memory";
    }
    smtp.set_fault("hold_data", false);
  }
}

TEST(LockedPractice, WritesItsFilesForItsOwnerAlone) {
  ServedPractice practice;
  practice.open_practice();
  practice.wait_for_file("models", [](const fs::path& p) { return p.filename() == "manifest.json"; });
  nlohmann::json settings = practice.call("get_invoice_settings");
  settings["use_libreoffice"] = true;
  settings["open_invoice_after_generate"] = false;
  practice.call("update_invoice_settings", {{"settings", settings}});
  // Previews and final invoices by both writers (the page's renderer, and
  // LibreOffice), the invoice made again, and a backup.
  practice.save_the_invoice("preview");
  practice.save_the_invoice("final");
  EXPECT_EQ(practice.call("preview_invoice")["generated_count"], 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(practice.call("generate_invoices",
                            {{"sessionIds", {practice.session_id()}}, {"mode", "final"}})["generated_count"],
              1);
  }
  practice.call("trigger_backup");
  practice.wait_for_file("backups", [](const fs::path& p) { return p.extension() == ".tlbackup"; });
  practice.call("lock_database");

  int files = 0;
  for (const fs::path& own : practice.own_folders()) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(own, ec); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
      // The socket's mode is the runtime folder's business.
      if (S_ISSOCK(st.st_mode)) continue;
      const mode_t expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
      EXPECT_EQ(st.st_mode & 0777, expected) << it->path();
      if (S_ISREG(st.st_mode)) ++files;
    }
  }
  // The trees that were found wider than that, each with its files.
  for (const fs::path& tree :
       {practice.tmp() / "tolvarin" / "invoice-preview", practice.home() / "invoices",
        practice.appdata() / "pro.tolvarin" / "backups", practice.appdata() / "pro.tolvarin" / "models"}) {
    bool has_file = false;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tree, ec)) has_file = has_file || e.is_regular_file();
    EXPECT_TRUE(has_file) << tree << " holds no file";
  }
  EXPECT_GT(files, 0);
}
