// The one road to the program's own files: what is found in a file's place
// (a folder, a FIFO, a link to a device, a file far too large) is refused at
// once with a text naming the file, and nothing waits or fills memory. The
// writers of the program's files take the same care.
#include "util/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "util/file_sync.h"
#include "util/private_dirs.h"
#include "util/write_atomic.h"

namespace tolvarin::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FileError::Kind;

void write_text(const fs::path& p, const std::string& text) {
  ASSERT_TRUE(write_file_synced(p, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// A file of `size` bytes that takes no room (and no time) to make.
void sparse_file(const fs::path& p, off_t size) {
  write_text(p, "");
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct ReadCase {
  const char* name;
  std::function<void(const fs::path&)> plant;
  Links links;
  std::optional<Kind> refusal;  // none: the content is read
  std::string text;             // the content, or the refusal's text
};

TEST(RegularFile, ReadsOnlyARegularFileOfItsFormatsSize) {
  test::TempDir dir;
  const fs::path inside = dir / "inside.json";
  write_text(inside, "{\"inside\":1}");
  const ReadCase cases[] = {
      {"a regular file", [](const fs::path& p) { write_text(p, "{\"a\":1}"); }, Links::refused, {}, "{\"a\":1}"},
      {"an empty file", [](const fs::path& p) { write_text(p, ""); }, Links::refused, {}, ""},
      {"exactly the bound", [](const fs::path& p) { write_text(p, std::string(64, 'x')); }, Links::refused, {},
       std::string(64, 'x')},
      {"nothing there", [](const fs::path&) {}, Links::refused, Kind::missing,
       "cannot read practitioner.json: No such file or directory"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, Links::refused, Kind::not_regular,
       "practitioner.json is not a regular file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Links::refused,
       Kind::not_regular, "practitioner.json is not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, Links::refused,
       Kind::not_regular, "practitioner.json is not a regular file"},
      {"a link to /dev/zero, links followed", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       Links::followed, Kind::not_regular, "practitioner.json is not a regular file"},
      {"a link to a regular file", [&](const fs::path& p) { fs::create_symlink(inside, p); }, Links::refused,
       Kind::not_regular, "practitioner.json is not a regular file"},
      {"a link to a regular file, links followed", [&](const fs::path& p) { fs::create_symlink(inside, p); },
       Links::followed, {}, "{\"inside\":1}"},
      {"one byte over the bound", [](const fs::path& p) { write_text(p, std::string(65, 'x')); }, Links::refused,
       Kind::too_large, "practitioner.json is larger than 64 bytes"},
      {"4 GiB", [](const fs::path& p) { sparse_file(p, off_t{4} << 30); }, Links::refused, Kind::too_large,
       "practitioner.json is larger than 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir here;
    const fs::path file = here / "practitioner.json";
    c.plant(file);
    const long peak_before = peak_kib();
    const auto began = std::chrono::steady_clock::now();
    auto read = read_regular_file(file, 64, c.links);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_LT(peak_kib() - peak_before, 64 * 1024);
    if (!c.refusal) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, c.text);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, *c.refusal);
    EXPECT_EQ(read.error().text, c.text);
    if (c.refusal == Kind::too_large) {
      EXPECT_EQ(read.error().size, fs::file_size(file));
    }
  }
}

// The writers of the program's files (the atomic replacement, the flushed
// and the private writes, the copy) refuse what is found in their place at
// once instead of waiting on a FIFO nobody reads or writing into a device.
TEST(RegularFile, WritersRefuseAFifoOrALinkInTheirPlace) {
  const std::string bytes = "sealed";
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  struct Writer {
    const char* name;
    std::string planted;  // where the thing is put, below the folder
    std::function<bool(const fs::path& dir)> write;
  };
  const Writer writers[] = {
      {"write_atomic", "key.tmp", [&](const fs::path& d) { return write_atomic(d / "key", span).has_value(); }},
      {"write_file_synced", "key", [&](const fs::path& d) { return write_file_synced(d / "key", span).has_value(); }},
      {"write_private_file", "key", [&](const fs::path& d) { return !write_private_file(d / "key", bytes); }},
      {"copy_file_contents, into it", "key",
       [&](const fs::path& d) {
         write_text(d / "source", bytes);
         return copy_file_contents(d / "source", d / "key").has_value();
       }},
      {"copy_file_contents, from it", "key",
       [&](const fs::path& d) { return copy_file_contents(d / "key", d / "copy").has_value(); }},
      {"open_regular_for_writing", "key",
       [&](const fs::path& d) { return open_regular_for_writing(d / "key", O_CREAT | O_TRUNC).has_value(); }},
  };
  const std::pair<const char*, std::function<void(const fs::path&)>> plants[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& w : writers) {
    for (const auto& [what, plant] : plants) {
      // The copy follows a link at either end (a moved database); what it
      // finds there must still be a regular file.
      SCOPED_TRACE(std::string(w.name) + " over " + what);
      test::TempDir dir;
      plant(dir / w.planted);
      const auto began = std::chrono::steady_clock::now();
      EXPECT_FALSE(w.write(dir.path()));
      EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
      struct stat st {};
      ASSERT_EQ(::lstat((dir / w.planted).c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode)) << "the thing in the file's place was replaced";
    }
  }
}

}  // namespace
}  // namespace tolvarin::util
