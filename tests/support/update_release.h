#pragma once
// Publishing an update for tests: a minisign key pair made by Debian's
// `minisign` in a test folder, packages signed with it, and the manifest the
// update stand-in serves.
#include <filesystem>
#include <map>
#include <string>

namespace tolvarin::test {

struct SigningKey {
  std::filesystem::path secret_file;
  // The public key file as base64 text, as the update settings carry it.
  std::string public_key;
};

// A new key pair without a password, in `folder`.
SigningKey make_signing_key(const std::filesystem::path& folder);

// The detached signature of `file` as base64 text of the signature file.
std::string sign_file(const SigningKey& key, const std::filesystem::path& file);

// A gzip-compressed tar archive at `archive` holding `files` (relative name →
// bytes); names ending in "tolvarin" are made executable.
void make_package(const std::filesystem::path& archive, const std::map<std::string, std::string>& files);

// Writes `folder`/latest.json offering `version` for this machine's target,
// downloadable at `package_url` with `signature`.
void publish_manifest(const std::filesystem::path& folder, const std::string& version, const std::string& package_url,
                      const std::string& signature);

}  // namespace tolvarin::test
