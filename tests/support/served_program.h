#pragma once
// The built program serving one practice (`tolvarin --serve`) in folders of
// its own under a temporary root, called as the page calls it: POST
// /ipc/<command> with the run's token, answered {ok, value}. Nothing reaches
// the network: the model hub and the update server are a closed local port.
#include <httplib.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/program_child.h"
#include "support/temp_dir.h"

namespace tolvarin::test {

class ServedProgram {
 public:
  // `extra` adds to (or replaces) the program's environment.
  explicit ServedProgram(const std::map<std::string, std::string>& extra = {});
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  // One caller, with a connection of its own: one per thread that calls.
  class Caller {
   public:
    explicit Caller(int port);
    // The whole answer, {"ok": …, "value": …}; {"ok": false, "value": "no
    // answer"} when the call got none.
    nlohmann::json answer(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
    // The command's value; a refusal or no answer fails the test.
    nlohmann::json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

   private:
    httplib::Client client_;
  };

  Caller caller() const { return Caller(port_); }
  // The first caller's, for the test's own thread.
  nlohmann::json answer(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return main_->answer(command, args);
  }
  nlohmann::json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return main_->ok(command, args);
  }

  pid_t pid() const { return child_->pid(); }
  // The program's data folder (the database, its logs beside it).
  std::filesystem::path data() const;

 private:
  TempDir root_;
  std::unique_ptr<ProgramChild> child_;
  int port_ = 9;
  std::unique_ptr<Caller> main_;
};

}  // namespace tolvarin::test
