// Loaded into a program with LD_PRELOAD, stands for a file the system refuses
// to delete (an immutable file, a file in a folder the program may not
// write): every file named TOLVARIN_TEST_UNREMOVABLE (a file name, wherever
// it lies) can be neither removed nor renamed, and the call fails with
// EPERM, as for an immutable file. Folders holding it may still be renamed.
// Everything else goes on to the real function.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether the last component of `path` is the unremovable file's name.
bool held(const char* path) {
  static const char* name = getenv("TOLVARIN_TEST_UNREMOVABLE");
  if (path == nullptr || name == nullptr || *name == '\0') return false;
  const char* slash = strrchr(path, '/');
  return strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

int refuse() {
  errno = EPERM;
  return -1;
}

}  // namespace

extern "C" {

int unlink(const char* path) {
  static auto next = real<int (*)(const char*)>("unlink");
  return held(path) ? refuse() : next(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto next = real<int (*)(int, const char*, int)>("unlinkat");
  return (flags & AT_REMOVEDIR) == 0 && held(path) ? refuse() : next(dirfd, path, flags);
}

int remove(const char* path) {
  static auto next = real<int (*)(const char*)>("remove");
  return held(path) ? refuse() : next(path);
}

int rename(const char* from, const char* to) {
  static auto next = real<int (*)(const char*, const char*)>("rename");
  return held(from) ? refuse() : next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return held(from) ? refuse() : next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return held(from) ? refuse() : next(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
