/*
 * Checks on a real file system that private files come out 0600 and private folders 0700, whatever
 * the umask or whatever stood there before. The calls under test return an error code, false on
 * success, so each case looks at the code and then at the disk. The refusals matter as much as the
 * successes: a link, another user's folder or a path outside the shared folder must give an error
 * and leave nothing behind.
 */
#include "util/private_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tolvarin::test::read_file;
using tolvarin::test::TempDir;
namespace util = tolvarin::util;

namespace {

// lstat looks at the entry itself, so a link would show its own mode and not its target's. The
// mask drops the file type bits and keeps the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A umask that would leave new files readable by everyone, for the scope.
struct OpenUmask {
  // umask returns the mask it replaces, so this one call both opens the mask and saves the old
  // one. The mask belongs to the whole process and would reach later tests if it were not put
  // back.
  mode_t before = ::umask(0);
  ~OpenUmask() { ::umask(before); }
};

}  // namespace

TEST(PrivateFiles, AreMadeOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  OpenUmask open_umask;
  ASSERT_FALSE(util::create_private_directories(dir / "a" / "b"));
  ASSERT_FALSE(util::write_private_file(dir / "a" / "b" / "note.txt", "séance"));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "note.txt"), 0600u);
  EXPECT_EQ(read_file(dir / "a" / "b" / "note.txt"), "séance");

  // A file found wider (and longer) is narrowed before it is written again.
  tolvarin::test::write_file(dir / "old.pdf", "an older and longer content");
  ::chmod((dir / "old.pdf").c_str(), 0644);
  // The new text is shorter than the old, so a write that did not truncate would leave a tail of
  // the old content.
  ASSERT_FALSE(util::write_private_file(dir / "old.pdf", "new"));
  EXPECT_EQ(mode_of(dir / "old.pdf"), 0600u);
  EXPECT_EQ(read_file(dir / "old.pdf"), "new");
}

TEST(PrivateFiles, AreNeverWrittenThroughALink) {
  TempDir dir;
  tolvarin::test::write_file(dir / "elsewhere", "kept");
  fs::create_symlink(dir / "elsewhere", dir / "invoice.pdf");
  EXPECT_EQ(util::write_private_file(dir / "invoice.pdf", "patient"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file(dir / "elsewhere"), "kept");
}

// A tree in a folder other users can write to (the shared temporary folder):
// every folder of it, down from the shared one, must be a real folder of
// this user's, and is left 0700.
TEST(PrivateFoldersInASharedFolder, ArePrivateAndOwnedAllTheWayDown) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& shared)> before;
    std::error_code expected;
  };
  const std::vector<Case> cases = {
      {"nothing there yet", [](const fs::path&) {}, {}},
      {"left wider by an earlier run",
       [](const fs::path& shared) {
         fs::create_directories(shared / "tolvarin" / "invoice-preview");
         ::chmod((shared / "tolvarin").c_str(), 0755);
         ::chmod((shared / "tolvarin" / "invoice-preview").c_str(), 0777);
       },
       {}},
      {"a link in the place of a folder",
       [](const fs::path& shared) {
         // The link leads to a real folder of this same user, so only a check of the entry itself
         // can refuse it.
         fs::create_directory(shared / "elsewhere");
         fs::create_directory_symlink(shared / "elsewhere", shared / "tolvarin");
       },
       std::make_error_code(std::errc::not_a_directory)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir shared;
    c.before(shared.path());
    const fs::path month = shared / "tolvarin" / "invoice-preview" / "2026" / "03";
    EXPECT_EQ(util::create_private_directories_in(shared.path(), month), c.expected);
    if (c.expected) {
      EXPECT_FALSE(fs::exists(shared / "elsewhere" / "invoice-preview"));
      continue;
    }
    // Climbs from 03 through 2026 and invoice-preview to tolvarin; the shared folder itself is
    // left out.
    for (fs::path p = month; p != shared.path(); p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

TEST(PrivateFoldersInASharedFolder, RefuseAFolderAnotherUserMadeThereFirst) {
  // Giving a folder to another user takes the superuser's rights, so other users test against /usr
  // instead.
  if (::geteuid() == 0) {
    TempDir shared;
    fs::create_directory(shared / "tolvarin");
    ASSERT_EQ(::chown((shared / "tolvarin").c_str(), 65534, 65534), 0);
    EXPECT_EQ(util::create_private_directories_in(shared.path(), shared / "tolvarin" / "invoice-preview"),
              std::errc::permission_denied);
    EXPECT_FALSE(fs::exists(shared / "tolvarin" / "invoice-preview"));
  } else {
    // The superuser's own folders stand for another user's here.
    EXPECT_EQ(util::create_private_directories_in("/", "/usr/tolvarin-never-made"), std::errc::permission_denied);
  }
}

TEST(PrivateFoldersInASharedFolder, MustLieInsideIt) {
  TempDir shared;
  TempDir other;
  EXPECT_EQ(util::create_private_directories_in(shared.path(), other / "tolvarin"), std::errc::invalid_argument);
  // This path starts with the shared folder's own name but leads out of it, so comparing prefixes
  // alone would let it through.
  EXPECT_EQ(util::create_private_directories_in(shared.path(), shared / ".." / "tolvarin"),
            std::errc::invalid_argument);
}
