// Checking for, downloading, verifying and staging an update against the
// update-server stand-in, with packages signed by Debian's minisign.
#include "services/updater/update.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/target.h"
#include "services/updater/minisign.h"
#include "standins/update_standin.h"
#include "support/tar_builder.h"
#include "support/temp_dir.h"
#include "support/update_release.h"

namespace tolvarin::updater {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(UpdateVersions, CompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  for (const Case& c : std::vector<Case>{{"0.3.3", "0.3.2", 1},
                                         {"0.3.2", "0.3.2", 0},
                                         {"0.10.0", "0.9.9", 1},
                                         {"1.0.0-beta.2", "1.0.0-beta.11", -1},
                                         {"1.0.0-rc.1", "1.0.0", -1},
                                         {"v0.4.0", "0.3.2", 1},
                                         {"0.3.2+build.7", "0.3.2", 0}}) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"0.3", "0.3.x", "01.2.3", "", "1.2.3-"}) {
    EXPECT_FALSE(compare_versions(bad, "0.3.2").has_value()) << bad;
  }
}

TEST(UpdateManifest, RefusesWhatIsNotAManifestForThisMachine) {
  const std::string target = platform::target_name();
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string entry = R"({")" + target + R"(": {"url": "https://h/p", "signature": "s"}})";
  for (const Case& c : std::vector<Case>{
           {"not json", "Could not fetch a valid release JSON from the remote"},
           {R"({"version": "0.4.0", "pub_date": "1 Dec 2026", "platforms": )" + entry + "}",
            "invalid value for `pub_date`: 1 Dec 2026"},
           {R"({"version": "0.4.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
            "the platform `" + target + "` was not found in the response `platforms` object"},
           {R"({"platforms": )" + entry + "}", "the manifest has no text `version`"},
           {R"({"version": "0.4.0", "platforms": {")" + target + R"(": {"url": "u"}}})",
            "the manifest has no text `signature`"},
           // A refused value is quoted as far as an answer may carry it.
           {R"({"version": ")" + std::string(100'000, 'v') + R"(", "platforms": )" + entry + "}",
            "invalid value for `version`: " + std::string(4096, 'v') + "\u2026 (100000 bytes)"},
       }) {
    auto read = read_manifest(c.text, target, "0.3.2");
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
  auto flat = read_manifest(R"({"version": "0.4.0", "pub_date": "2026-12-01T10:00:00.5+01:00", "url": "https://h/p",
                               "signature": "s", "notes": "n"})",
                            target, "0.3.2");
  ASSERT_TRUE(flat.has_value()) << flat.error();
  EXPECT_EQ(flat->url, "https://h/p");
  EXPECT_EQ(flat->body, "n");
  EXPECT_EQ(flat->date, "2026-12-01T10:00:00.5+01:00");
}

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(published_);
    server_ = standins::make_update_server(published_);
    ASSERT_TRUE(server_->start());
    key_ = test::make_signing_key(work_ / "keys");
    settings_ = UpdateSettings{.endpoint = server_->base_url() + "/tolvarin-downloads/latest.json",
                               .public_key = key_.public_key,
                               .current_version = "0.3.2",
                               .target = platform::target_name(),
                               .install_dir = install_};
    fs::create_directories(install_);
    write_file(install_ / "tolvarin", "old program");
    write_file(install_ / "keep.txt", "untouched");
  }

  // Publishes `files` as version `version`, signed with `key`.
  void publish(const std::string& version, const std::map<std::string, std::string>& files,
               const test::SigningKey& key) {
    test::make_package(published_ / "tolvarin.tar.gz", files);
    const std::string signature = test::sign_file(key, published_ / "tolvarin.tar.gz");
    test::publish_manifest(published_, version, server_->base_url() + "/tolvarin-downloads/tolvarin.tar.gz", signature);
  }

  UpdateOffer offered() {
    auto found = check_for_update(settings_, util::HttpClient{});
    EXPECT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(found.has_value() && found->has_value());
    return found && *found ? **found : UpdateOffer{};
  }

  // Downloads and stages the offer: the outcome, as installing would see it.
  std::expected<void, std::string> install(const UpdateOffer& offer) {
    auto package = download_package(offer, util::HttpClient{}, {});
    if (!package) return std::unexpected(package.error());
    return stage_update(settings_, offer, *package);
  }

  bool nothing_staged() const { return !fs::exists(staging_dir(install_)); }

  TempDir work_;
  fs::path published_ = work_ / "published";
  fs::path install_ = work_ / "app";
  std::unique_ptr<standins::StandinServer> server_;
  test::SigningKey key_;
  UpdateSettings settings_;
};

TEST_F(UpdateServer, NoUpdateWhenTheOfferIsNotNewer) {
  for (const char* version : {"0.3.2", "0.3.1", "0.3.2-rc.1"}) {
    publish(version, {{"tolvarin", "same"}}, key_);
    auto found = check_for_update(settings_, util::HttpClient{});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
  }
}

TEST_F(UpdateServer, AcceptedUpdateIsStagedThenReplacesTheProgramAtTheNextStart) {
  publish("0.3.3", {{"tolvarin", "new program"}, {"lib/extra.so", "library"}}, key_);
  const UpdateOffer offer = offered();
  EXPECT_EQ(offer.version, "0.3.3");
  EXPECT_EQ(offer.current_version, "0.3.2");

  std::vector<std::pair<DownloadEvent, std::uint64_t>> events;
  auto package =
      download_package(offer, util::HttpClient{}, [&](DownloadEvent e, std::uint64_t n) { events.emplace_back(e, n); });
  ASSERT_TRUE(package.has_value()) << package.error();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), std::make_pair(DownloadEvent::Started, std::uint64_t{package->size()}));
  EXPECT_EQ(events.back(), std::make_pair(DownloadEvent::Finished, std::uint64_t{package->size()}));
  std::uint64_t chunks = 0;
  for (const auto& [e, n] : events) {
    if (e == DownloadEvent::Progress) chunks += n;
  }
  EXPECT_EQ(chunks, package->size());

  ASSERT_TRUE(stage_update(settings_, offer, *package).has_value());
  // Staged only: the running program is untouched until the next start.
  EXPECT_EQ(read_file(install_ / "tolvarin"), "old program");

  auto applied = apply_staged_update(install_);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(read_file(install_ / "tolvarin"), "new program");
  EXPECT_EQ(read_file(install_ / "lib" / "extra.so"), "library");
  EXPECT_EQ(read_file(install_ / "keep.txt"), "untouched");
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(apply_staged_update(install_), false);
}

TEST_F(UpdateServer, NothingIsInstalledFromAPackageThatDoesNotVerify) {
  const test::SigningKey other = test::make_signing_key(work_ / "other-keys");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [&] {
         publish("0.3.3", {{"tolvarin", "evil"}}, other);
       },
       "the signature was made by another key"},
      {"package changed after signing",
       [&] {
         publish("0.3.3", {{"tolvarin", "new"}}, key_);
         test::make_package(published_ / "tolvarin.tar.gz", {{"tolvarin", "swapped"}});
       },
       "the signature does not verify"},
      {"signature that does not decode",
       [&] {
         publish("0.3.3", {{"tolvarin", "new"}}, key_);
         test::publish_manifest(published_, "0.3.3", server_->base_url() + "/tolvarin-downloads/tolvarin.tar.gz",
                                "bm90IGEgc2lnbmF0dXJl");
       },
       "the signature could not be decoded"},
      {"truncated download",
       [&] {
         publish("0.3.3", {{"tolvarin", std::string(200000, 'x')}}, key_);
         server_->script({standins::Reply{
             .status = 0, .drop = true, .drop_after = 1000, .path = "/tolvarin-downloads/tolvarin.tar.gz"}});
       },
       "the download broke off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    c.arrange();
    auto outcome = install(offered());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    EXPECT_TRUE(nothing_staged());
    EXPECT_EQ(read_file(install_ / "tolvarin"), "old program");
  }
}

TEST_F(UpdateServer, ASignedArchiveStillCannotWriteOutsideTheStagingFolder) {
  const fs::path archive = published_ / "tolvarin.tar.gz";
  fs::create_directories(work_ / "evil" / "inner");
  write_file(work_ / "evil" / "escape.txt", "outside");
  ASSERT_EQ(std::system(("tar -czPf '" + archive.string() + "' -C '" + (work_ / "evil" / "inner").string() +
                         "' ../escape.txt >/dev/null 2>&1")
                            .c_str()),
            0);
  test::publish_manifest(published_, "0.3.3", server_->base_url() + "/tolvarin-downloads/tolvarin.tar.gz",
                         test::sign_file(key_, archive));
  auto outcome = install(offered());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(nothing_staged());
  EXPECT_FALSE(fs::exists(work_ / "escape.txt"));
}

TEST_F(UpdateServer, APackageWithAnythingButPlainFilesAndFoldersStagesNothing) {
  const fs::path outside = work_ / "outside.txt";
  struct Case {
    const char* name;
    std::function<void(test::TarBuilder&)> add;
  };
  const std::vector<Case> cases = {
      {"symbolic link to a system file", [](auto& t) { t.entry("lib/passwd", '2', {}, "/etc/passwd"); }},
      {"hard link", [](auto& t) { t.entry("copy", '1', {}, "tolvarin"); }},
      {"FIFO", [](auto& t) { t.entry("pipe", '6'); }},
      {"character device", [](auto& t) { t.entry("null", '3'); }},
      {"block device", [](auto& t) { t.entry("disk", '4'); }},
      {"absolute name", [&](auto& t) { t.file(outside.string(), "written outside"); }},
      {"parent component", [](auto& t) { t.file("lib/../../outside.txt", "written outside"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    // The hostile entry comes after a plain file, which must not stay staged
    // either.
    test::TarBuilder tar;
    tar.file("tolvarin", "new program");
    c.add(tar);
    const auto bytes = tar.finish();
    write_file(published_ / "tolvarin.tar", std::string(bytes.begin(), bytes.end()));
    test::publish_manifest(published_, "0.3.3", server_->base_url() + "/tolvarin-downloads/tolvarin.tar",
                           test::sign_file(key_, published_ / "tolvarin.tar"));
    auto outcome = install(offered());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "the package holds an entry that may not be unpacked");
    EXPECT_TRUE(nothing_staged());
    EXPECT_FALSE(fs::exists(fs::path(staging_dir(install_).string() + ".partial")));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(apply_staged_update(install_), false);
    EXPECT_EQ(read_file(install_ / "tolvarin"), "old program");
  }
}

// Packages small as sent whose files declare more than the staging may hold
// in all: refused from their headers, before a byte is written. A package
// at the ceiling stages.
TEST_F(UpdateServer, APackageThatUnpacksBeyondTheCeilingStagesNothing) {
  constexpr std::size_t kMiB = 1024 * 1024;
  settings_.max_unpacked_bytes = kMiB;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool staged;
  };
  const std::vector<Case> cases = {
      {"one file past the ceiling",
       [](const fs::path& p) {
         test::make_package(p, {{"tolvarin", std::string(3 * kMiB, '\0')}});
       },
       false},
      {"files past the ceiling together",
       [](const fs::path& p) {
         test::make_package(p, {{"tolvarin", std::string(kMiB / 2, '\0')}, {"lib/extra.so", std::string(kMiB, '\0')}});
       },
       false},
      {"a sparse file whose one stored byte declares 64 MiB",
       [](const fs::path& p) {
         test::TarBuilder tar;
         tar.sparse("tolvarin", 64 * kMiB, "x");
         const auto bytes = tar.finish();
         write_file(p, std::string(bytes.begin(), bytes.end()));
       },
       false},
      {"files at the ceiling",
       [](const fs::path& p) {
         test::make_package(p, {{"tolvarin", std::string(kMiB - 7, '\0')}, {"lib/extra.so", "library"}});
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    const std::string name = "package-" + std::to_string(++n) + ".tar.gz";
    c.make(published_ / name);
    ASSERT_LT(fs::file_size(published_ / name), 64u * 1024);
    test::publish_manifest(published_, "0.3.3", server_->base_url() + "/tolvarin-downloads/" + name,
                           test::sign_file(key_, published_ / name));
    auto outcome = install(offered());
    EXPECT_FALSE(fs::exists(fs::path(staging_dir(install_).string() + ".partial")));
    EXPECT_EQ(read_file(install_ / "tolvarin"), "old program");
    if (c.staged) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(fs::file_size(staging_dir(install_) / "files" / "tolvarin"), kMiB - 7);
      fs::remove_all(staging_dir(install_));
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), "the package would unpack to more than 1048576 bytes");
      EXPECT_TRUE(nothing_staged());
    }
  }
}

// A download that stalls once the answer's head has come is given up by the
// low-speed limit of the package settings (its window shortened to 1 s here,
// 20 s in the program) instead of waiting: the stand-in would send the rest
// after 4 s.
TEST_F(UpdateServer, AStalledDownloadIsGivenUp) {
  publish("0.3.3", {{"tolvarin", "new program"}}, key_);
  const UpdateOffer offer = offered();
  util::HttpSettings settings = kPackageHttpSettings;
  settings.low_speed_time = std::chrono::seconds(1);
  server_->script({standins::Reply{.body = std::string(4096, 's'),
                                   .drop_after = 0,
                                   .path = "/tolvarin-downloads/tolvarin.tar.gz",
                                   .chunked = true,
                                   .stall = std::chrono::seconds(4)}});
  auto package = download_package(offer, util::HttpClient(settings), {});
  ASSERT_FALSE(package.has_value());
  EXPECT_TRUE(package.error().starts_with("the download broke off")) << package.error();
}

TEST_F(UpdateServer, AStagedUpdateThatNoLongerMatchesItsPackageInstallsNothing) {
  const fs::path files = staging_dir(install_) / "files";
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"a file emptied, as a power cut leaves an unflushed one", [&] { fs::resize_file(files / "tolvarin", 0); }},
      {"a file changed", [&] { write_file(files / "tolvarin", "NEW PROGRAM"); }},
      {"a file gone", [&] { fs::remove(files / "lib" / "extra.so"); }},
      {"a file added", [&] { write_file(files / "lib" / "evil.so", "planted"); }},
      {"a file replaced by a link",
       [&] {
         fs::remove(files / "lib" / "extra.so");
         fs::create_symlink("/etc/passwd", files / "lib" / "extra.so");
       }},
      {"the marker cut short", [&] { fs::resize_file(staging_dir(install_) / "ready", 20); }},
      {"a marker without the files' digests", [&] { write_file(staging_dir(install_) / "ready", "0.3.3\n"); }},
  };
  publish("0.3.3", {{"tolvarin", "new program"}, {"lib/extra.so", "library"}}, key_);
  const UpdateOffer offer = offered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(install(offer).has_value());
    c.damage();
    auto applied = apply_staged_update(install_);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "the staged update does not match its package and was not installed");
    EXPECT_EQ(read_file(install_ / "tolvarin"), "old program");
    EXPECT_FALSE(fs::exists(install_ / "lib"));
    EXPECT_TRUE(nothing_staged());
  }
}

TEST_F(UpdateServer, AnInstallCutShortIsFinishedAtTheNextStart) {
  publish("0.3.3", {{"tolvarin", "new program"}, {"lib/extra.so", "library"}}, key_);
  ASSERT_TRUE(install(offered()).has_value());
  // The first file was moved over the program when the process died.
  fs::rename(staging_dir(install_) / "files" / "tolvarin", install_ / "tolvarin");
  auto applied = apply_staged_update(install_);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(read_file(install_ / "tolvarin"), "new program");
  EXPECT_EQ(read_file(install_ / "lib" / "extra.so"), "library");
  EXPECT_TRUE(nothing_staged());
}

TEST_F(UpdateServer, CheckFailsWhenTheServerCannotAnswer) {
  publish("0.3.3", {{"tolvarin", "new"}}, key_);
  server_->script({standins::Reply{.status = 500, .body = "oops"}});
  auto failed = check_for_update(settings_, util::HttpClient{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote");

  UpdateSettings down = settings_;
  down.endpoint = "http://127.0.0.1:9/tolvarin-downloads/latest.json";
  auto unreachable = check_for_update(down, util::HttpClient{});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), "Could not fetch a valid release JSON from the remote");

  UpdateSettings plain = settings_;
  plain.endpoint = "http://downloads.example/tolvarin-downloads/latest.json";
  EXPECT_FALSE(check_for_update(plain, util::HttpClient{}).has_value());

  // A loopback name in the user part does not make the address local: it is
  // refused before anything is sent.
  const std::size_t sent = server_->requests().size();
  UpdateSettings disguised = settings_;
  disguised.endpoint =
      "http://localhost:x@127.0.0.1:" + std::to_string(server_->port()) + "/tolvarin-downloads/latest.json";
  auto refused = check_for_update(disguised, util::HttpClient{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the update address must use HTTPS");
  EXPECT_EQ(server_->requests().size(), sent);
}

TEST_F(UpdateServer, AnUnfinishedStagingIsDroppedNotApplied) {
  fs::create_directories(staging_dir(install_) / "files");
  write_file(staging_dir(install_) / "files" / "tolvarin", "half");
  auto applied = apply_staged_update(install_);
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(*applied);
  EXPECT_TRUE(nothing_staged());
  EXPECT_EQ(read_file(install_ / "tolvarin"), "old program");
}

// An address is judged by its parsed scheme, host and credentials, never by
// how its text begins.
TEST(UpdateAddress, HttpsOrPlainHttpToThisMachineOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : {
           Case{"https://downloads.tolvarin.app/tolvarin-downloads/latest.json", true},
           Case{"HTTPS://Downloads.Example/p", true},
           Case{"http://127.0.0.1:8080/pkg", true},
           Case{"http://localhost/pkg", true},
           Case{"http://[::1]:8080/pkg", true},
           Case{"http://localhost:x@evil.example/pkg", false},
           Case{"http://localhost:x@127.0.0.1:8080/pkg", false},
           Case{"http://127.0.0.1@evil.example/pkg", false},
           Case{"https://user:secret@downloads.example/p", false},
           Case{"http://127.0.0.1.evil.example/pkg", false},
           Case{"http://localhost.evil.example/pkg", false},
           Case{"http://evil.example/#http://127.0.0.1/", false},
           Case{"http://downloads.example/p", false},
           Case{"ftp://127.0.0.1/pkg", false},
           Case{"file:///etc/passwd", false},
           Case{"not an address", false},
           Case{"", false},
       }) {
    EXPECT_EQ(update_address_allowed(c.url), c.allowed) << c.url;
  }
}

TEST(Minisign, VerifiesLegacyAndPrehashedSignatures) {
  TempDir dir;
  const auto key = test::make_signing_key(dir / "keys");
  write_file(dir / "file", "contents");
  auto parsed = parse_public_key(key.public_key);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const std::string data = "contents";
  const std::vector<std::uint8_t> bytes(data.begin(), data.end());

  EXPECT_TRUE(verify_minisign(bytes, test::sign_file(key, dir / "file"), *parsed).has_value());
  ASSERT_EQ(std::system(("minisign -S -l -s '" + key.secret_file.string() + "' -m '" + (dir / "file").string() +
                         "' -x '" + (dir / "legacy.sig").string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string legacy = read_file(dir / "legacy.sig");
  EXPECT_TRUE(verify_minisign(bytes, legacy, *parsed).has_value());

  // A trusted comment changed after signing breaks the global signature.
  std::string forged = legacy;
  forged.insert(forged.find("\ntrusted comment: ") + 18, "X");
  auto forged_outcome = verify_minisign(bytes, forged, *parsed);
  ASSERT_FALSE(forged_outcome.has_value());
  EXPECT_EQ(forged_outcome.error(), "the signature's trusted comment does not verify");
}

}  // namespace
}  // namespace tolvarin::updater
