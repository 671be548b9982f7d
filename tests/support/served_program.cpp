/*
 * Lays out private folders, starts the program on them and talks to it over HTTP. The constructor
 * must read the address line before it can make a Caller, since the port is known only from there.
 * The temporary root is declared before the child, so it is removed only after the child has been
 * killed.
 */
#include "support/served_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace tolvarin::test {
namespace fs = std::filesystem;

namespace {
constexpr const char* kServedToken = "served-program-token";
}

ServedProgram::ServedProgram(const std::map<std::string, std::string>& extra) {
  const fs::path home = root_ / "home";
  const fs::path run = root_ / "run";
  for (const fs::path& dir : {home, root_ / "appdata", root_ / "tmp", run}) fs::create_directories(dir);
  // The XDG rules ask for a runtime folder that only its owner can enter.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"APPDATA", (root_ / "appdata").string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"TMPDIR", (root_ / "tmp").string()},
      {"XDG_RUNTIME_DIR", run.string()},
      {"TOLVARIN_SERVE_TOKEN", kServedToken},
      {"TOLVARIN_LOG", "warn"},
      {"TOLVARIN_AUTO_UPDATE", "0"},
      {"TOLVARIN_MODEL_HUB_URL", "http://127.0.0.1:9"},
      {"TOLVARIN_UPDATE_ENDPOINT", "http://127.0.0.1:9/tolvarin-downloads/latest.json"},
  };
  // Applied last, so `extra` wins over the defaults above.
  for (const auto& [name, value] : extra) env[name] = value;
  // Port 0 lets the system pick a free port, so runs side by side do not collide.
  child_ = std::make_unique<ProgramChild>(std::vector<std::string>{"--serve", "--port", "0"}, env);
  std::smatch m;
  const std::string line = child_->first_line();
  EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/.*)"))) << line;
  // Without a match `port_` keeps its initial 9, and later calls get no answer.
  if (!m.empty()) port_ = std::stoi(m[1].str());
  main_ = std::make_unique<Caller>(port_);
}

fs::path ServedProgram::data() const { return root_ / "appdata" / "pro.tolvarin"; }

ServedProgram::Caller::Caller(int port) : client_("127.0.0.1", port) {
  client_.set_read_timeout(std::chrono::seconds(120));
  client_.set_tcp_nodelay(true);
}

nlohmann::json ServedProgram::Caller::answer(const std::string& command, const nlohmann::json& args) {
  auto res = client_.Post("/ipc/" + command, {{"X-Tolvarin-Token", kServedToken}}, args.dump(), "application/json");
  if (!res) return {{"ok", false}, {"value", "no answer"}};
  return nlohmann::json::parse(res->body);
}

// A failed expectation does not stop the test; the value is returned even then.
nlohmann::json ServedProgram::Caller::ok(const std::string& command, const nlohmann::json& args) {
  const nlohmann::json a = answer(command, args);
  EXPECT_TRUE(a["ok"].get<bool>()) << command << ": " << a.dump();
  return a["value"];
}

}  // namespace tolvarin::test
