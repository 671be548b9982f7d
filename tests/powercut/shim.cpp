// Loaded into a program with LD_PRELOAD, this records what a power cut would
// keep of the program's file work below a few folders, so that a test can
// kill the program and then roll every file and folder back to what the disk
// held (tests/durability/power_cut.h reads the record).
//
// The model is that of a journaling file system without any commit of its
// own: a file's bytes are kept as they were at its last flush (fsync,
// fdatasync, syncfs or sync), a folder's entries (names created, renamed,
// removed) as they were at the folder's last flush; what was there before the
// program touched it counts as flushed. With POWERCUT_NO_FLUSH=1 no flush is
// recorded at all, which shows what a program that never flushes would lose.
//
// Environment: POWERCUT_STORE (a folder outside the roots, on the same file
// system: the record "journal", copies of flushed bytes, links that keep
// files of a flushed folder alive), POWERCUT_ROOTS (the folders watched,
// separated by ":"). Files that carry their own durability (SQLite's database
// and journal files, the log) are left out: passed through as they are.
//
// Journal lines (a line is whole or ignored):
//   D <dir key> [<hex name>/<key>/<f|d>]...   a folder's entries
//   C <file key> <copy name>                  a file's bytes
//   N <file key>                              a file made empty by the program
// Keys are "<device>:<inode>". The last line about a key wins.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "passthrough.h"

namespace tolvarin {
namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using openat_fn = int (*)(int, const char*, int, ...);
using rename_fn = int (*)(const char*, const char*);
using renameat_fn = int (*)(int, const char*, int, const char*);
using renameat2_fn = int (*)(int, const char*, int, const char*, unsigned);
using path_fn = int (*)(const char*);
using at_path_fn = int (*)(int, const char*, int);
using mkdir_fn = int (*)(const char*, mode_t);
using mkdirat_fn = int (*)(int, const char*, mode_t);
using link_fn = int (*)(const char*, const char*);
using linkat_fn = int (*)(int, const char*, int, const char*, int);
using symlinkat_fn = int (*)(const char*, int, const char*);
using fd_fn = int (*)(int);
using fopen_fn = FILE* (*)(const char*, const char*);
using truncate_fn = int (*)(const char*, off_t);
using sync_fn = void (*)();

// Calls made while the shim does its own bookkeeping pass straight through.
thread_local bool inside = false;

struct Guard {
  bool entered;
  Guard() : entered(!inside) { inside = true; }
  ~Guard() {
    if (entered) inside = false;
  }
};

struct State {
  bool enabled = false;
  bool record_flushes = true;
  std::string store;
  std::vector<std::string> roots;
  std::mutex mutex;
  std::set<std::string> seen_dirs;   // folders with a line already
  std::set<std::string> seen_files;  // files with a line already
  std::vector<int> pinned_dirs;      // kept open: their inode numbers are not reused
  unsigned long copies = 0;
};

State& state();

std::string key_of(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

using powercut::passthrough;

std::string base_name(const std::string& path) {
  const auto at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string parent_of(const std::string& path) {
  const auto at = path.rfind('/');
  if (at == std::string::npos || at == 0) return "/";
  return path.substr(0, at);
}

// Lexical normal form of an absolute path.
std::string normal(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string fd_path(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string absolute(int dirfd, const char* path) {
  if (path == nullptr) return {};
  if (path[0] == '/') return normal(path);
  std::string base;
  if (dirfd == AT_FDCWD) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
    base = buffer;
  } else {
    base = fd_path(dirfd);
  }
  if (base.empty()) return {};
  return normal(base + "/" + path);
}

bool watched(const std::string& path) {
  if (path.empty()) return false;
  for (const auto& root : state().roots) {
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') return true;
  }
  return false;
}

void append(const std::string& line) {
  static auto do_open = real<openat_fn>("openat");
  const std::string journal = state().store + "/journal";
  const int fd = do_open(AT_FDCWD, journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::write(fd, line.data(), line.size());
  ::close(fd);
}

// Keeps a file's inode alive (and its number unused) by a link in the store.
void pin_file(const std::string& path, const struct stat& st) {
  const std::string pin = state().store + "/pin-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
  if (::access(pin.c_str(), F_OK) != 0) (void)::link(path.c_str(), pin.c_str());
}

// Copies the bytes of `fd` (or of `path` when fd < 0) into the store; the
// copy's name, or "" when it could not be made.
std::string copy_bytes(int fd, const std::string& path) {
  const int in = fd >= 0 ? ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC)
                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {};
  const std::string name = "copy-" + std::to_string(::getpid()) + "-" + std::to_string(++state().copies);
  const int out = ::open((state().store + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return {};
  }
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(in, buffer, sizeof buffer)) > 0) (void)::write(out, buffer, static_cast<std::size_t>(n));
  ::close(in);
  ::close(out);
  return name;
}

void record_file_bytes(int fd, const std::string& path, const struct stat& st) {
  const std::string copy = copy_bytes(fd, path);
  if (copy.empty()) return;
  const std::string key = key_of(st);
  state().seen_files.insert(key);
  pin_file(path, st);
  append("C " + key + " " + copy + "\n");
}

struct Child {
  std::string name;
  std::string path;
  struct stat st;
};

// A folder's files and folders, those that flush themselves left out.
std::vector<Child> children(const std::string& dir) {
  std::vector<Child> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    Child c{e->d_name, dir, {}};
    c.path.append("/").append(c.name);
    if (c.name == "." || c.name == ".." || passthrough(c.name)) continue;
    if (::lstat(c.path.c_str(), &c.st) != 0) continue;
    if (S_ISREG(c.st.st_mode) || S_ISDIR(c.st.st_mode)) out.push_back(std::move(c));
  }
  ::closedir(d);
  return out;
}

// A folder's entries as they are now.
void record_dir(const std::string& dir) {
  struct stat dst {};
  if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return;
  std::string line = "D " + key_of(dst);
  for (const Child& c : children(dir)) {
    const std::string key = key_of(c.st);
    if (S_ISREG(c.st.st_mode)) {
      pin_file(c.path, c.st);
      // Bytes never recorded are the ones the disk held before the program
      // wrote them; written since, they were recorded when opened.
      if (!state().seen_files.contains(key)) {
        state().seen_files.insert(key);
        const std::string copy = copy_bytes(-1, c.path);
        if (!copy.empty()) append("C " + key + " " + copy + "\n");
      }
    }
    line.append(" ").append(hex(c.name)).append("/").append(key).append(S_ISREG(c.st.st_mode) ? "/f" : "/d");
  }
  state().seen_dirs.insert(key_of(dst));
  const int pin = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pin >= 0) state().pinned_dirs.push_back(pin);
  append(line + "\n");
}

// Before a folder first changes: what it held counts as flushed.
void before_dir_change(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || state().seen_dirs.contains(key_of(st))) return;
  record_dir(dir);
}

// Before a file's bytes first change: they count as flushed.
void before_file_change(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || state().seen_files.contains(key_of(st))) return;
  record_file_bytes(-1, path, st);
}

void made_new_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  state().seen_files.insert(key_of(st));
  append("N " + key_of(st) + "\n");
}

void made_new_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return;
  state().seen_dirs.insert(key_of(st));
  const int pin = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pin >= 0) state().pinned_dirs.push_back(pin);
  append("D " + key_of(st) + "\n");
}

void record_everything() {
  for (const auto& root : state().roots) {
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
      const std::string dir = folders.back();
      folders.pop_back();
      record_dir(dir);
      for (const Child& c : children(dir)) {
        if (S_ISDIR(c.st.st_mode)) folders.push_back(c.path);
        if (S_ISREG(c.st.st_mode)) record_file_bytes(-1, c.path, c.st);
      }
    }
  }
}

State& state() {
  static State* s = [] {
    Guard guard;
    auto* created = new State;
    const char* store = std::getenv("POWERCUT_STORE");
    const char* roots = std::getenv("POWERCUT_ROOTS");
    if (store == nullptr || roots == nullptr) return created;
    created->enabled = true;
    created->store = store;
    const char* no_flush = std::getenv("POWERCUT_NO_FLUSH");
    created->record_flushes = no_flush == nullptr || std::string_view(no_flush) != "1";
    std::string_view list(roots);
    while (!list.empty()) {
      const auto at = list.find(':');
      const std::string root(list.substr(0, at));
      if (!root.empty()) created->roots.push_back(normal(root));
      if (at == std::string_view::npos) break;
      list.remove_prefix(at + 1);
    }
    // A program that runs itself again (an update applied) goes on with the
    // same record: what it already holds is not its state from before.
    if (FILE* journal = ::fopen((created->store + "/journal").c_str(), "r")) {
      char* line = nullptr;
      std::size_t size = 0;
      ssize_t n;
      while ((n = ::getline(&line, &size, journal)) > 0) {
        const std::string_view l(line, static_cast<std::size_t>(n));
        if (l.size() < 3 || l.back() != '\n') continue;
        const auto end = l.find_first_of(" \n", 2);
        const std::string key(l.substr(2, end - 2));
        if (l[0] == 'D') created->seen_dirs.insert(key);
        if (l[0] == 'C' || l[0] == 'N') created->seen_files.insert(key);
      }
      std::free(line);
      ::fclose(journal);
    }
    return created;
  }();
  return *s;
}

bool active() { return !inside && state().enabled; }

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// Around an open: the folder's entries and the file's bytes as they were.
struct OpenCall {
  std::string path;
  bool watched_ = false;
  bool existed = false;
  OpenCall(int dirfd, const char* p, int flags) {
    if (!active() || !writes(flags)) return;
    Guard guard;
    path = absolute(dirfd, p);
    if (!watched(path) || passthrough(base_name(path))) return;
    watched_ = true;
    std::lock_guard lock(state().mutex);
    struct stat st {};
    existed = ::lstat(path.c_str(), &st) == 0;
    if (existed) {
      before_file_change(path);
    } else {
      before_dir_change(parent_of(path));
    }
  }
  void done(int fd) {
    if (!watched_ || fd < 0 || existed) return;
    Guard guard;
    std::lock_guard lock(state().mutex);
    made_new_file(fd);
  }
};

// Before a change of names in the folders holding `paths`.
void before_names_change(std::initializer_list<std::string> paths) {
  Guard guard;
  std::lock_guard lock(state().mutex);
  for (const auto& p : paths) {
    if (watched(p)) before_dir_change(parent_of(p));
  }
}

void flushed(int fd) {
  if (!active() || !state().record_flushes) return;
  Guard guard;
  const std::string path = fd_path(fd);
  if (!watched(path) && std::find(state().roots.begin(), state().roots.end(), path) == state().roots.end()) return;
  if (passthrough(base_name(path))) return;
  std::lock_guard lock(state().mutex);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    record_dir(path);
  } else if (S_ISREG(st.st_mode)) {
    record_file_bytes(fd, path, st);
  }
}

mode_t mode_arg(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// A file renamed in from outside the watched folders: its bytes were never
// seen flushed.
template <class Rename>
int renaming(const std::string& from, const std::string& to, Rename&& rename_it) {
  if (!active()) return rename_it();
  before_names_change({from, to});
  const int r = rename_it();
  if (r == 0 && !watched(from) && watched(to)) {
    Guard guard;
    std::lock_guard lock(state().mutex);
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      state().seen_files.insert(key_of(st));
      append("N " + key_of(st) + "\n");
    }
  }
  return r;
}

// Every open goes through the one real openat.
int open_at(int dirfd, const char* path, int flags, mode_t mode) {
  static auto f = real<openat_fn>("openat");
  OpenCall call(dirfd, path, flags);
  const int fd = f(dirfd, path, flags, mode);
  call.done(fd);
  return fd;
}

}  // namespace
}  // namespace tolvarin

using namespace tolvarin;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_at(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_at(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return open_at(dirfd, path, flags | O_LARGEFILE, mode);
}

int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat64(dirfd, path, flags); }

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

static FILE* fopen_with(fopen_fn f, const char* path, const char* mode) {
  const bool writing = mode != nullptr && (std::strpbrk(mode, "wa+") != nullptr);
  OpenCall call(AT_FDCWD, path, writing ? (O_WRONLY | O_CREAT) : O_RDONLY);
  FILE* file = f(path, mode);
  call.done(file != nullptr ? ::fileno(file) : -1);
  return file;
}

FILE* fopen(const char* path, const char* mode) {
  static auto f = real<fopen_fn>("fopen");
  return fopen_with(f, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static auto f = real<fopen_fn>("fopen64");
  return fopen_with(f, path, mode);
}

int truncate(const char* path, off_t length) {
  static auto f = real<truncate_fn>("truncate");
  OpenCall call(AT_FDCWD, path, O_WRONLY);
  return f(path, length);
}

int truncate64(const char* path, off_t length) {
  static auto f = real<truncate_fn>("truncate64");
  OpenCall call(AT_FDCWD, path, O_WRONLY);
  return f(path, length);
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
  static auto f = real<renameat2_fn>("renameat2");
  return renaming(absolute(olddir, from), absolute(newdir, to), [&] { return f(olddir, from, newdir, to, flags); });
}

int renameat(int olddir, const char* from, int newdir, const char* to) {
  static auto f = real<renameat_fn>("renameat");
  return renaming(absolute(olddir, from), absolute(newdir, to), [&] { return f(olddir, from, newdir, to); });
}

int rename(const char* from, const char* to) {
  static auto f = real<rename_fn>("rename");
  return renaming(absolute(AT_FDCWD, from), absolute(AT_FDCWD, to), [&] { return f(from, to); });
}

int unlink(const char* path) {
  static auto f = real<path_fn>("unlink");
  if (active()) before_names_change({absolute(AT_FDCWD, path)});
  return f(path);
}

int rmdir(const char* path) {
  static auto f = real<path_fn>("rmdir");
  if (active()) before_names_change({absolute(AT_FDCWD, path)});
  return f(path);
}

int remove(const char* path) {
  static auto f = real<path_fn>("remove");
  if (active()) before_names_change({absolute(AT_FDCWD, path)});
  return f(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto f = real<at_path_fn>("unlinkat");
  if (active()) before_names_change({absolute(dirfd, path)});
  return f(dirfd, path, flags);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto f = real<mkdirat_fn>("mkdirat");
  std::string full;
  if (active()) {
    full = absolute(dirfd, path);
    before_names_change({full});
  }
  const int r = f(dirfd, path, mode);
  if (r == 0 && active() && watched(full)) {
    Guard guard;
    std::lock_guard lock(state().mutex);
    made_new_dir(full);
  }
  return r;
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
  static auto f = real<linkat_fn>("linkat");
  if (active()) before_names_change({absolute(newdir, to)});
  return f(olddir, from, newdir, to, flags);
}

int link(const char* from, const char* to) {
  static auto f = real<link_fn>("link");
  if (active()) before_names_change({absolute(AT_FDCWD, to)});
  return f(from, to);
}

int symlinkat(const char* target, int newdir, const char* path) {
  static auto f = real<symlinkat_fn>("symlinkat");
  if (active()) before_names_change({absolute(newdir, path)});
  return f(target, newdir, path);
}

int symlink(const char* target, const char* path) { return symlinkat(target, AT_FDCWD, path); }

int fsync(int fd) {
  static auto f = real<fd_fn>("fsync");
  const int r = f(fd);
  if (r == 0) flushed(fd);
  return r;
}

int fdatasync(int fd) {
  static auto f = real<fd_fn>("fdatasync");
  const int r = f(fd);
  if (r == 0) flushed(fd);
  return r;
}

int syncfs(int fd) {
  static auto f = real<fd_fn>("syncfs");
  const int r = f(fd);
  if (r == 0 && active() && state().record_flushes) {
    Guard guard;
    std::lock_guard lock(state().mutex);
    record_everything();
  }
  return r;
}

void sync() {
  static auto f = real<sync_fn>("sync");
  f();
  if (active() && state().record_flushes) {
    Guard guard;
    std::lock_guard lock(state().mutex);
    record_everything();
  }
}

}  // extern "C"
