// Loaded into a program with LD_PRELOAD, records what the program (and every
// library in it, the inference runtime's own telemetry included) does
// outside itself: each host name it looks up, each address it connects to,
// and each path it creates, writes, renames, links or removes. One line per
// call is appended to the file named by TOLVARIN_IO_RECORD:
//
//   <pid> <program> lookup <host>
//   <pid> <program> connect <address>:<port>     (IPv4 and IPv6 only)
//   <pid> <program> write <path>                 (absolute, as it was named)
//
// The C library's own calls into these functions are not seen, which is why
// its public entry points that open files (fopen and the like) are recorded
// too. Nothing is changed: every call goes on to the real function.
#undef _FORTIFY_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// RTLD_NEXT looks for `name` in the libraries loaded after this one. A plain lookup could find
// this library's own wrapper again, and the wrapper would then call itself without end. F must be
// the exact pointer type of the function, since the cast checks nothing.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Opens the record file on first use and keeps the descriptor for the life of the process, so a
// later change of the variable has no effect. The value -1 (variable unset or empty, or the open
// failed) is kept as well and turns recording off, while the wrapped calls still go on.
int record_fd() {
  static int fd = [] {
    const char* file = getenv("TOLVARIN_IO_RECORD");
    if (file == nullptr || *file == '\0') return -1;
    // The real open, not the wrapper in this library: O_WRONLY counts as a write, so the wrapper
    // would call record() and come back here while `fd` is still being initialised.
    static auto open_real = real<int (*)(const char*, int, ...)>("open");
    // O_APPEND puts each write at the current end of the file, so several processes can share it.
    // O_CLOEXEC keeps the descriptor out of programs started by exec; one that is preloaded too
    // opens the file for itself.
    return open_real(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

// The file name of the running executable, worked out once and then kept: "/build/shell/tolvarin"
// gives "tolvarin". At most 63 characters are kept. When the link can't be read the name stays
// empty, and the next call tries again.
const char* program_name() {
  static char name[64] = {};
  if (name[0] == '\0') {
    char exe[PATH_MAX];
    // readlink adds no terminating NUL, hence the byte held back here and the explicit terminator
    // on the next line, which also turns a failure (-1) into an empty string.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = '\0';
    const char* base = strrchr(exe, '/');
    base = base != nullptr ? base + 1 : exe;
    const size_t length = strnlen(base, sizeof(name) - 1);
    memcpy(name, base, length);
    name[length] = '\0';
  }
  return name;
}

// The one place where lines are formed and written; all wrappers end here, directly or through
// record_path() or record_address(). It does nothing when record_fd() has no file. A null `detail`
// is written as an empty text.
void record(const char* kind, const char* detail) {
  const int fd = record_fd();
  if (fd < 0) return;
  char line[PATH_MAX + 128];
  const int n = snprintf(line, sizeof(line), "%d %s %s %s\n", static_cast<int>(getpid()), program_name(), kind,
                         detail != nullptr ? detail : "");
  // One write per line: lines of several threads do not interleave.
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line));
}

// `path` as an absolute path: relative to the folder `dirfd` names, or to
// the current folder.
void record_path(const char* kind, int dirfd, const char* path) {
  // freopen allows a null path, and the other wrappers hand theirs on unchecked, so null is
  // dropped here and left for the real function to judge.
  if (path == nullptr) return;
  if (path[0] == '/') {
    record(kind, path);
    return;
  }
  char base[PATH_MAX] = {};
  // AT_FDCWD is a marker, not an open descriptor, so it has no entry under /proc/self/fd and the
  // current folder must be asked for separately.
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof(base)) == nullptr) base[0] = '\0';
  } else {
    char link[64];
    // The kernel shows each open descriptor as a link to what it refers to. If descriptor 5 is the
    // folder /tmp/a, then path "b" is recorded as "/tmp/a/b".
    snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, base, sizeof(base) - 1);
    base[n > 0 ? n : 0] = '\0';
  }
  char full[PATH_MAX * 2];
  // Joined as text only: "../x" below /tmp/a is recorded as "/tmp/a/../x", and symbolic links are
  // not followed. If the base could not be found it is empty, and "b" becomes "/b".
  snprintf(full, sizeof(full), "%s/%s", base, path);
  record(kind, full);
}

// O_RDONLY is 0 on Linux, so a plain read sets none of these bits. O_CREAT counts even with
// read-only access, because such a call can still make a file.
bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

// The fopen counterpart of the flag test: "rb" has none of these characters and is a read, while
// "r+" matches through its plus sign.
bool writes(const char* mode) { return mode != nullptr && strpbrk(mode, "wax+") != nullptr; }

// A caller that creates nothing may pass no third argument. When none of these bits is set, the
// argument list is left unread and 0 is handed on, which the real function ignores. `args` must
// already be started; the caller ends it.
mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

void record_address(const struct sockaddr* address) {
  char text[INET6_ADDRSTRLEN + 16] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    // Ports lie in the address in network byte order; without ntohs, port 443 would read as 47873
    // on a little-endian machine.
    snprintf(text, sizeof(text), "%s:%u", host, ntohs(in->sin_port));
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    char host[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    snprintf(text, sizeof(text), "[%s]:%u", host, ntohs(in6->sin6_port));
  } else {
    return;
  }
  record("connect", text);
}

}  // namespace

// Every call goes on to the function of the same name the C library (or the
// next library) has.
#define CALL_ON(name, type, ...)                   \
  static auto next = real<type>(#name);            \
  return next(__VA_ARGS__)

// open(path, flags[, mode]) and openat(dir, path, flags[, mode]), both also
// in their 64-bit forms.
#define RECORDED_OPEN(name)                                                     \
  int name(const char* path, int flags, ...) {                                  \
    va_list args;                                                               \
    va_start(args, flags);                                                      \
    const mode_t mode = mode_argument(flags, args);                             \
    va_end(args);                                                               \
    if (writes(flags)) record_path("write", AT_FDCWD, path);                    \
    CALL_ON(name, int (*)(const char*, int, ...), path, flags, mode);           \
  }
// Differs from RECORDED_OPEN in handing `dirfd` to record_path(), which needs it to make a
// relative path absolute. With an absolute path `dirfd` plays no part.
#define RECORDED_OPENAT(name)                                                   \
  int name(int dirfd, const char* path, int flags, ...) {                       \
    va_list args;                                                               \
    va_start(args, flags);                                                      \
    const mode_t mode = mode_argument(flags, args);                             \
    va_end(args);                                                               \
    if (writes(flags)) record_path("write", dirfd, path);                       \
    CALL_ON(name, int (*)(int, const char*, int, ...), dirfd, path, flags, mode); \
  }
// The fortified forms a program built with _FORTIFY_SOURCE calls.
#define RECORDED_OPEN_2(name)                                 \
  int name(const char* path, int flags) {                     \
    if (writes(flags)) record_path("write", AT_FDCWD, path);  \
    CALL_ON(name, int (*)(const char*, int), path, flags);    \
  }
// These forms have a fixed signature without a mode, so no argument list is read.
#define RECORDED_OPENAT_2(name)                                       \
  int name(int dirfd, const char* path, int flags) {                  \
    if (writes(flags)) record_path("write", dirfd, path);             \
    CALL_ON(name, int (*)(int, const char*, int), dirfd, path, flags); \
  }
// creat takes no flags and by definition opens for writing, creating and truncating, so every call
// is recorded without a test.
#define RECORDED_CREAT(name)                                  \
  int name(const char* path, mode_t mode) {                   \
    record_path("write", AT_FDCWD, path);                     \
    CALL_ON(name, int (*)(const char*, mode_t), path, mode);  \
  }
// Here the mode string, not a flag word, decides whether the call is recorded, through the second
// overload of writes().
#define RECORDED_FOPEN(name)                                                \
  FILE* name(const char* path, const char* mode) {                          \
    if (writes(mode)) record_path("write", AT_FDCWD, path);                 \
    CALL_ON(name, FILE* (*)(const char*, const char*), path, mode);         \
  }

extern "C" {

// Each expansion defines one exported function with its own static `next`, looked up under its own
// name, so open64 goes on to open64 and not to open. The path is recorded before the call, so an
// attempt that then fails has a line too.
RECORDED_OPEN(open)
RECORDED_OPEN(open64)
RECORDED_OPENAT(openat)
RECORDED_OPENAT(openat64)
RECORDED_OPEN_2(__open_2)
RECORDED_OPEN_2(__open64_2)
RECORDED_OPENAT_2(__openat_2)
RECORDED_OPENAT_2(__openat64_2)
RECORDED_CREAT(creat)
RECORDED_CREAT(creat64)
RECORDED_FOPEN(fopen)
RECORDED_FOPEN(fopen64)

FILE* freopen(const char* path, const char* mode, FILE* stream) {
  // `path` may be null here, which asks only for a new mode on the same stream; record_path() then
  // writes nothing.
  if (writes(mode)) record_path("write", AT_FDCWD, path);
  CALL_ON(freopen, FILE* (*)(const char*, const char*, FILE*), path, mode, stream);
}

// Recorded whatever the outcome: a mkdir on a folder that already exists leaves a line as well.
int mkdir(const char* path, mode_t mode) {
  record_path("write", AT_FDCWD, path);
  CALL_ON(mkdir, int (*)(const char*, mode_t), path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  record_path("write", dirfd, path);
  CALL_ON(mkdirat, int (*)(int, const char*, mode_t), dirfd, path, mode);
}

// One line per rename, naming the destination; `from` is not recorded. The same holds for renameat
// and renameat2 below.
int rename(const char* from, const char* to) {
  record_path("write", AT_FDCWD, to);
  CALL_ON(rename, int (*)(const char*, const char*), from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  // The two names may be relative to different folders, so the destination has to be paired with
  // `to_dir`, not `from_dir`.
  record_path("write", to_dir, to);
  CALL_ON(renameat, int (*)(int, const char*, int, const char*), from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  record_path("write", to_dir, to);
  CALL_ON(renameat2, int (*)(int, const char*, int, const char*, unsigned int), from_dir, from, to_dir, to, flags);
}

// `to` is the name that comes into being; the existing file `from` is not recorded.
int link(const char* from, const char* to) {
  record_path("write", AT_FDCWD, to);
  CALL_ON(link, int (*)(const char*, const char*), from, to);
}

// The argument order is the content first, then the link. `target` is only text stored in the link
// and need not exist, so the created `path` is what gets recorded.
int symlink(const char* target, const char* path) {
  record_path("write", AT_FDCWD, path);
  CALL_ON(symlink, int (*)(const char*, const char*), target, path);
}

int unlink(const char* path) {
  record_path("write", AT_FDCWD, path);
  CALL_ON(unlink, int (*)(const char*), path);
}

// Covers files and, with AT_REMOVEDIR in `flags`, folders; both are recorded alike.
int unlinkat(int dirfd, const char* path, int flags) {
  record_path("write", dirfd, path);
  CALL_ON(unlinkat, int (*)(int, const char*, int), dirfd, path, flags);
}

int rmdir(const char* path) {
  record_path("write", AT_FDCWD, path);
  CALL_ON(rmdir, int (*)(const char*), path);
}

int truncate(const char* path, off_t length) {
  record_path("write", AT_FDCWD, path);
  CALL_ON(truncate, int (*)(const char*, off_t), path, length);
}

// Recorded after the call, unlike the functions above: the real mkstemp replaces the trailing
// XXXXXX in the caller's buffer, so only then does `name` hold the path that was made.
int mkstemp(char* name) {
  static auto f = real<int (*)(char*)>("mkstemp");
  const int fd = f(name);
  record_path("write", AT_FDCWD, name);
  return fd;
}

int mkostemp(char* name, int flags) {
  static auto f = real<int (*)(char*, int)>("mkostemp");
  const int fd = f(name, flags);
  record_path("write", AT_FDCWD, name);
  return fd;
}

// As with mkstemp, the buffer is read after the call. `name` is used rather than `made`, which is
// null on failure.
char* mkdtemp(char* name) {
  static auto f = real<char* (*)(char*)>("mkdtemp");
  char* made = f(name);
  record_path("write", AT_FDCWD, name);
  return made;
}

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  // Binding a Unix socket to a path creates an entry in the file system, so it counts as a write.
  // Binding an IPv4 or IPv6 address leaves no line.
  if (address != nullptr && address->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(address);
    // An abstract socket (leading NUL) is no file.
    if (un->sun_path[0] != '\0') record_path("write", AT_FDCWD, un->sun_path);
  }
  CALL_ON(bind, int (*)(int, const struct sockaddr*, socklen_t), fd, address, length);
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  // record_address() reads the family through the pointer, so null must be kept from it. The line
  // is written before the attempt, so refused connections are seen too.
  if (address != nullptr) record_address(address);
  CALL_ON(connect, int (*)(int, const struct sockaddr*, socklen_t), fd, address, length);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  // A null node asks for a local address by service alone and names no host. A numeric address
  // given as `node` is still recorded as a lookup.
  if (node != nullptr) record("lookup", node);
  CALL_ON(getaddrinfo, int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**), node, service, hints, result);
}

struct hostent* gethostbyname(const char* name) {
  record("lookup", name);
  CALL_ON(gethostbyname, struct hostent* (*)(const char*), name);
}

struct hostent* gethostbyname2(const char* name, int family) {
  record("lookup", name);
  CALL_ON(gethostbyname2, struct hostent* (*)(const char*, int), name, family);
}

// The reentrant form: the result goes into the caller's `entry` and `buffer`, which are handed on
// untouched.
int gethostbyname_r(const char* name, struct hostent* entry, char* buffer, size_t length, struct hostent** result,
                    int* error) {
  record("lookup", name);
  static auto f =
      real<int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*)>("gethostbyname_r");
  return f(name, entry, buffer, length, result, error);
}

int gethostbyname2_r(const char* name, int family, struct hostent* entry, char* buffer, size_t length,
                     struct hostent** result, int* error) {
  record("lookup", name);
  static auto f =
      real<int (*)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*)>("gethostbyname2_r");
  return f(name, family, entry, buffer, length, result, error);
}

}  // extern "C"
