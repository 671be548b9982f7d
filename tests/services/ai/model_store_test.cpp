// The model files: fetched once from the hub, checked against the digests it
// publishes, cached with a manifest and checked again at every load.
#include "services/ai/model_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "support/model_hub.h"

using namespace tolvarin;

namespace {

// Drives ai::ensure_model_files against a scripted hub and judges it by the returned paths and
// fingerprint, the error text, and the number of requests the hub saw. A complete fetch costs
// three requests, so a count that stays at three proves the cache was used, and six proves a
// second complete fetch. GoogleTest builds the fixture anew for each test, so no test sees
// another's hub; within one test the calls share one cache.
struct ModelStore : ::testing::Test {
  test::ModelHub hub;
};

}  // namespace

TEST_F(ModelStore, FetchesOnceAndLoadsFromTheCacheAfterwards) {
  auto files = ai::ensure_model_files(hub.cache(), hub.source());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(hub.server().request_count(), 3u);  // the description and two files
  EXPECT_TRUE(std::filesystem::exists(files->model));
  EXPECT_TRUE(std::filesystem::exists(files->vocabulary));
  EXPECT_EQ(files->fingerprint.size(), 11u);
  // The description has to come first: the digests that the two files are checked against are read
  // from it.
  EXPECT_EQ(hub.server().requests()[0].query, "blobs=true");

  auto again = ai::ensure_model_files(hub.cache(), hub.source());
  ASSERT_TRUE(again) << again.error();
  // Still three: a good cache is used without asking the hub even for its description.
  EXPECT_EQ(hub.server().request_count(), 3u);
  EXPECT_EQ(again->fingerprint, files->fingerprint);
}

TEST_F(ModelStore, AnAlteredCachedFileIsFetchedAgain) {
  auto files = ai::ensure_model_files(hub.cache(), hub.source());
  ASSERT_TRUE(files) << files.error();
  {
    // Opening for both reading and writing does not truncate, so a single byte changes and the
    // size stays the same; a check of the size alone would miss it. The block closes the stream,
    // which flushes the byte before the next call.
    std::fstream f(files->vocabulary, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('#');
  }
  auto again = ai::ensure_model_files(hub.cache(), hub.source());
  ASSERT_TRUE(again) << again.error();
  // 3 + 3: one spoilt file makes the whole set be fetched again, the description and the intact
  // model included.
  EXPECT_EQ(hub.server().request_count(), 6u);
  EXPECT_EQ(again->fingerprint, files->fingerprint);
}

TEST_F(ModelStore, ADownloadThatFailsItsChecksOrTheHubIsRefused) {
  struct Case {
    const char* name;
    // Replies in the order of the requests: description, model, vocabulary. A 200 without a body
    // lets its step succeed, so the later cases get as far as the file they spoil.
    std::vector<standins::Reply> script;
    const char* error;
  };
  // As long as the real vocabulary, so the size check passes and only the digest can refuse it.
  const std::string same_size_other_bytes(test::read_file(test::tiny_model_dir() / "vocab.txt").size(), 'x');
  const Case cases[] = {
      {"hub down", {{.status = 503}}, "model hub unreachable: the model hub answered status 503"},
      {"unreadable description", {{.status = 200, .body = "<html>"}}, "model hub sent an unreadable description"},
      {"no digest",
       {{.status = 200, .body = R"({"siblings":[{"rfilename":"onnx/model.onnx"},{"rfilename":"vocab.txt"}]})"}},
       "model hub gives no digest for onnx/model.onnx"},
      {"truncated model", {{.status = 200}, {.status = 200, .body = "short"}}, "onnx/model.onnx has the wrong size"},
      {"altered vocabulary",
       {{.status = 200}, {.status = 200}, {.status = 200, .body = same_size_other_bytes}},
       "vocab.txt fails its checksum"},
      {"dropped connection", {{.status = 200}, {.status = 200, .drop = true}}, "model hub"},
  };
  // The cases share one cache, so a manifest left by one could let the next load without asking
  // the hub.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.server().reset();
    hub.server().script(c.script);
    auto files = ai::ensure_model_files(hub.cache(), hub.source());
    ASSERT_FALSE(files);
    EXPECT_NE(files.error().find(c.error), std::string::npos) << files.error();
    // Nothing half-written is left to be trusted later.
    const auto folder = ai::model_folder(hub.cache(), hub.source());
    EXPECT_FALSE(std::filesystem::exists(folder / "manifest.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "onnx" / "model.onnx.part"));
  }
}

TEST_F(ModelStore, PlainHttpIsAcceptedOnlyForAHubOnThisMachine) {
  ai::ModelSource source = hub.source();
  source.hub_url = "http://models.example.org";
  auto files = ai::ensure_model_files(hub.cache(), source);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "model hub address must use https");
  // Being on this machine excuses plain http, not other schemes.
  source.hub_url = "ftp://127.0.0.1";
  EXPECT_FALSE(ai::ensure_model_files(hub.cache(), source));
  EXPECT_EQ(hub.server().request_count(), 0u);
}

// A cached file (or the cache's manifest) replaced by something that is no
// file is never waited on nor read without end: the cache counts as spoilt at
// once and the files are fetched again (into the place of a FIFO or a link;
// a folder in the way may make that fail until it is gone).
TEST_F(ModelStore, ACachedFileThatIsNoLongerAFileIsFetchedAgainAtOnce) {
  auto files = ai::ensure_model_files(hub.cache(), hub.source());
  ASSERT_TRUE(files) << files.error();
  const auto folder = files->vocabulary.parent_path();
  // These need the path to be free, hence the removal before each. Opening a FIFO that has no
  // writer blocks, and /dev/zero has no end.
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> kinds[] = {
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const std::filesystem::path& spoilt : {folder / "manifest.json", files->vocabulary, files->model}) {
    for (const auto& [kind, plant] : kinds) {
      SCOPED_TRACE(spoilt.filename().string() + " replaced by " + kind);
      std::filesystem::remove(spoilt);
      plant(spoilt);
      const auto began = std::chrono::steady_clock::now();
      auto again = ai::ensure_model_files(hub.cache(), hub.source());
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
      // Only a folder may make the first try fail; for the other kinds an error here fails the
      // test below.
      if (!again && std::string(kind) == "a folder") {
        std::filesystem::remove(spoilt);
        again = ai::ensure_model_files(hub.cache(), hub.source());
      }
      ASSERT_TRUE(again) << again.error();
      // symlink_status does not follow links, so the entry itself must be a regular file again.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(spoilt)));
    }
  }
}
