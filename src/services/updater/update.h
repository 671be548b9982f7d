#pragma once
// The program's own updates: the manifest the update server publishes, the
// package it names, its minisign signature, and the archive unpacked beside
// the program, which replaces it at the next start.
//
// On Linux a package is a tar archive (compressed or not) of the program's
// folder. Installing it verifies the signature over the bytes as downloaded,
// unpacks them into a staging folder beside the program and marks it ready;
// the next start moves the staged files over the program's and runs the new
// program in place of the old. Nothing is staged unless the whole package
// arrived and its signature verified with the configured key.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.h"

namespace tolvarin::updater {

// A package bigger than this is refused (the program with its libraries is
// far smaller).
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} * 1024 * 1024;
// The most a package may unpack to, all its files together: a small
// compressed package can declare files of any size.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{512} * 1024 * 1024;

// The client settings of a package download: up to 30 minutes for the whole
// package, and a transfer that stalls (under 1 KiB a second for 20 s) is given
// up sooner, as a backup download is.
inline constexpr util::HttpSettings kPackageHttpSettings{std::chrono::seconds(10), std::chrono::minutes(30),
                                                         kMaxPackageBytes, 1024, std::chrono::seconds(20)};

struct UpdateSettings {
  // The manifest's address: HTTPS, or plain HTTP to this machine only.
  std::string endpoint;
  // The minisign public key (the key file as base64 text).
  std::string public_key;
  std::string current_version;
  // The manifest's platform key of this build ("linux-x86_64").
  std::string target;
  // The program's folder, where the staging folder is made.
  std::filesystem::path install_dir;
  // The most the package may unpack to (kMaxUnpackedBytes; tests lower it).
  std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes;
};

// An offered update, as `check_for_update` found it.
struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::ordered_json raw_json;
  std::string url;
  std::string signature;
};

// -1, 0 or 1 as `a` is older, equal or newer than `b` (semantic versions;
// a pre-release is older than its release). Nullopt when either is not one.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads a manifest and picks the entry of `target`. Texts of the failures:
// "invalid value for `pub_date`: …", "the platform `…` was not found in the
// response `platforms` object", or the member that is missing.
[[nodiscard]] std::expected<UpdateOffer, std::string> read_manifest(std::string_view text, std::string_view target,
                                                                    std::string_view current_version);

// Fetches the manifest: nullopt when the offered version is not newer.
[[nodiscard]] std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdateSettings& settings,
                                                                                      const util::HttpClient& http);

enum class DownloadEvent { Started, Progress, Finished };
// Started: the announced length (0 when unknown); Progress: a chunk's length;
// Finished: the total received.
using DownloadProgress = std::function<void(DownloadEvent, std::uint64_t)>;

// Downloads the package in full ("Finished" only when the whole announced
// body arrived with a 2xx status). `http` carries the limits of the transfer
// (kPackageHttpSettings in the program).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> download_package(const UpdateOffer& offer,
                                                                                     const util::HttpClient& http,
                                                                                     const DownloadProgress& progress);

// Verifies `package` against the offer's signature and stages it beside the
// program for the next start. The sizes its entries declare must together
// stay within `settings.max_unpacked_bytes` (checked before anything is
// written), and no entry may unpack to more than it declares.
[[nodiscard]] std::expected<void, std::string> stage_update(const UpdateSettings& settings, const UpdateOffer& offer,
                                                            std::span<const std::uint8_t> package);

// The staging folder of an install folder.
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);

// At start: moves a ready staged update over the program's files. True when
// one was applied (the caller then runs the new program); an incomplete
// staging folder is removed.
[[nodiscard]] std::expected<bool, std::string> apply_staged_update(const std::filesystem::path& install_dir);

// Whether an address may carry the manifest or a package.
bool update_address_allowed(std::string_view url);

}  // namespace tolvarin::updater
