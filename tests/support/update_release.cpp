/*
 * Plays the publisher's side of an update by driving the real minisign and tar programs through
 * the shell. A test makes a key, packs an archive, signs the finished archive and then publishes a
 * manifest carrying that signature. The order matters, because the signature covers the archive's
 * exact bytes. Both the public key and the signatures travel as base64 of the whole file minisign
 * wrote.
 */
#include "support/update_release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "platform/target.h"
#include "services/updater/update.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace tolvarin::test {
namespace {

namespace fs = std::filesystem;

// Runs a program with its arguments, each quoted for the shell, quietly.
void run(std::initializer_list<std::string> words) {
  std::string command;
  for (const std::string& word : words) {
    if (!command.empty()) command += ' ';
    // Single quotes keep spaces and dollar signs literal. A word must not itself hold a single
    // quote, which would end the quoting early.
    command += '\'';
    command += word;
    command += '\'';
  }
  command += " >/dev/null 2>&1";
  const int rc = std::system(command.c_str());
  // The fatal assertion returns from this helper alone. The caller goes on with its next step,
  // though the test is already marked as failed.
  ASSERT_EQ(rc, 0) << command;
}

std::string base64_of(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return util::base64_encode(bytes);
}

}  // namespace

SigningKey make_signing_key(const fs::path& folder) {
  fs::create_directories(folder);
  SigningKey key{folder / "release.key", {}};
  const fs::path pub = folder / "release.pub";
  // -W makes the key without a password, so neither this call nor a later signing stops to ask for
  // one; -f replaces a pair already in the folder.
  run({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", key.secret_file.string()});
  key.public_key = base64_of(read_file(pub));
  return key;
}

std::string sign_file(const SigningKey& key, const fs::path& file) {
  fs::path sig = file;
  // Appended to the full name, so app.tar.gz gives app.tar.gz.minisig and keeps its own
  // extensions.
  sig += ".minisig";
  run({"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", sig.string()});
  return base64_of(read_file(sig));
}

void make_package(const fs::path& archive, const std::map<std::string, std::string>& files) {
  // The content is laid out beside the archive, not inside what gets packed. The folder is not
  // emptied first, so packing twice under the same archive name also packs the earlier files.
  const fs::path staging = archive.parent_path() / (archive.filename().string() + ".content");
  fs::create_directories(staging);
  for (const auto& [name, bytes] : files) {
    const fs::path p = staging / name;
    // A name may contain folders, such as bin/tolvarin, which have to exist before the file is
    // written.
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    if (name.ends_with("tolvarin")) {
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    }
  }
  // With -C and a dot, the entries are named relative to the staging folder and the test machine's
  // paths stay out of the archive.
  run({"tar", "-czf", archive.string(), "-C", staging.string(), "."});
}

void publish_manifest(const fs::path& folder, const std::string& version, const std::string& package_url,
                      const std::string& signature) {
  nlohmann::ordered_json manifest = {
      {"version", version},
      {"notes", "Corrections"},
      {"pub_date", "2026-12-01T10:00:00Z"},
      {"platforms", {{platform::target_name(), {{"url", package_url}, {"signature", signature}}}}}};
  write_file(folder / "latest.json", manifest.dump(2));
}

}  // namespace tolvarin::test
