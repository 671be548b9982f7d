// tolvarin-standins [--model-dir DIR] [--update-dir DIR] [--state-dir DIR] [--exit-with-parent]:
// runs the stand-in services for end-to-end tests and for scripts/run. Prints one JSON
// line with their ports, e.g.
// {"telemetry":40123,"analytics":40124,"model_hub":40125,"account":40126,"backup":40127}
// (the calendar and patient-portal services answer on the account's port),
// then serves until SIGINT or SIGTERM, or with --exit-with-parent until the
// process that started it ends, however it ends. Tests drive and read each stand-in
// through its /__standin/ paths. The model hub serves the files of its DIR
// (without one it answers 503: it has no model to give), the update server
// ("update") those of its own. With --state-dir the account's users and the
// tokens it issued are kept in DIR/account.json, so that the next run with
// the same DIR takes the refresh token the program kept.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "standins/account_standin.h"
#include "standins/backup_service_standin.h"
#include "standins/calendar_standin.h"
#include "standins/model_hub_standin.h"
#include "standins/portal_standin.h"
#include "standins/standin_server.h"
#include "standins/update_standin.h"

int main(int argc, char** argv) {
  std::string model_dir;
  std::string update_dir;
  std::string state_dir;
  bool exit_with_parent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--exit-with-parent") exit_with_parent = true;
    if (i + 1 < argc && arg == "--model-dir") model_dir = argv[i + 1];
    if (i + 1 < argc && arg == "--update-dir") update_dir = argv[i + 1];
    if (i + 1 < argc && arg == "--state-dir") state_dir = argv[i + 1];
  }

  // Block the stop signals before any server thread exists, so only
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (exit_with_parent) {
    // The end of the starting process sends SIGTERM, which stops the
    // servers below as a stop request would. A parent that ended before
    // this call left the process to another one: stop at once.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 0;
  }

  std::vector<std::unique_ptr<tolvarin::standins::StandinServer>> servers;
  servers.push_back(tolvarin::standins::make_telemetry_ingest());
  servers.push_back(tolvarin::standins::make_analytics_ingest());
  servers.push_back(tolvarin::standins::make_model_hub(model_dir));
  servers.push_back(tolvarin::standins::make_update_server(update_dir));

  tolvarin::standins::AccountStandin account;
  if (!state_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(state_dir, ec);
    std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all, ec);
    if (ec) {
      std::fprintf(stderr, "tolvarin-standins: cannot use the state folder %s: %s\n", state_dir.c_str(),
                   ec.message().c_str());
      return 1;
    }
    if (auto kept = account.keep_state_in(std::filesystem::path(state_dir) / "account.json"); !kept) {
      std::fprintf(stderr, "tolvarin-standins: %s\n", kept.error().c_str());
    }
  }
  // The calendar service lives under the account API, on its port.
  tolvarin::standins::CalendarStandin calendar(account);
  tolvarin::standins::PortalStandin portal(account);
  // The backup service checks the account's bearer tokens.
  tolvarin::standins::BackupServiceStandin backup(account);

  nlohmann::ordered_json ports = nlohmann::ordered_json::object();
  for (auto& server : servers) {
    if (!server->start()) {
      std::fprintf(stderr, "tolvarin-standins: cannot start the %s stand-in\n", server->name().c_str());
      return 1;
    }
    ports[server->name()] = server->port();
  }
  if (!account.start()) {
    std::fprintf(stderr, "tolvarin-standins: cannot start the account stand-in\n");
    return 1;
  }
  ports["account"] = account.server().port();
  if (!backup.start()) {
    std::fprintf(stderr, "tolvarin-standins: cannot start the backup service stand-in\n");
    return 1;
  }
  ports["backup"] = backup.server().port();
  std::printf("%s\n", ports.dump().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  for (auto& server : servers) server->stop();
  backup.stop();
  account.stop();
  return 0;
}
