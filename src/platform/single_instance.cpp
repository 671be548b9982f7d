/*
 * Lets one running copy own a Unix socket and lets later starts pass it their command line and
 * working folder. A start takes a file lock, tries to connect, and then either hands over its
 * message and waits for the answer or binds the socket itself. The owner's thread accepts one
 * connection at a time, checks the peer's user, decodes the line, delivers it and only then
 * answers. The lock covers the whole claim, so two starts cannot both find the path free. A pipe
 * wakes the thread when the owner is destroyed.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/json.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace tolvarin::platform {
namespace {

constexpr std::string_view kSingleInstanceTarget = "tolvarin_desktop::single_instance";
// A hand-off is a command line: anything longer is not one of ours.
constexpr std::size_t kMaxMessage = 64 * 1024;
// How long either end waits for the other before giving up.
constexpr int kExchangeTimeoutMs = 10000;
// The line break is part of the answer: read_line stops at it and hand_to compares the whole text.
constexpr std::string_view kAnswer = "ok\n";

constexpr std::array<std::string_view, 2> kHandoffMembers = {"args", "cwd"};

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The limit leaves room for the null byte copied along with the path. sun_path holds 108 bytes
  // on Linux, so 107 is the longest path that fits.
  if (p.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The kernel supplies these credentials, so the peer cannot choose them. When they cannot be read,
// the peer counts as another user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  // A hang-up or an error also makes poll return above zero; the send or recv that follows then
  // reports it.
  return r > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, kExchangeTimeoutMs)) return false;
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that could
    // end the process. A short send is normal, and the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes or a line break arrives (which ends the text).
std::optional<std::string> read_line(int fd, int timeout_ms = kExchangeTimeoutMs) {
  std::string text;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The peer closed without a line break: what came so far is returned, possibly nothing, and
    // the caller judges it.
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      text.resize(nl + 1);
      return text;
    }
    // Bounds what a peer can make us store. Sixteen full reads of 4096 bytes make 65536, which
    // still passes; more than that without a line break ends the exchange.
    if (text.size() > kMaxMessage) return std::nullopt;
  }
}

// The folder must be ours and closed to others: whoever can write there can
// put their own socket in our place.
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder) {
  // lstat looks at the path itself, so a symbolic link to a folder fails the folder test below
  // instead of being followed.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text("cannot inspect " + folder.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(folder.string() + " belongs to another user");
  // Mode 0700 passes; 0750 is refused, because its group bits remain under the mask.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::unexpected(folder.string() + " is open to other users");
  return {};
}

}  // namespace

std::string encode_handoff(const Handoff& handoff) {
  json::Json j = json::Json::object();
  j["args"] = handoff.args;
  j["cwd"] = handoff.cwd;
  // The reader stops at the first line break, so this one marks the end of the message; breaks
  // inside the arguments travel escaped in the JSON strings.
  return json::compact(j) + "\n";
}

std::expected<Handoff, std::string> decode_handoff(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("a hand-off is an object"));
  json::RecordReader r(*parsed, "Handoff", kHandoffMembers);
  Handoff h;
  r.required("args", h.args);
  r.required("cwd", h.cwd);
  return r.finish(std::move(h));
}

std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view app_id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // For the id "app" and user 1000, a runtime folder /run/user/1000 gives
  // /run/user/1000/app.instance. An unset or relative variable leads to /tmp/app-1000/instance
  // instead.
  if (runtime != nullptr && *runtime == '/') {
    std::filesystem::path folder(runtime);
    auto ok = check_private_folder(folder);
    if (!ok) return std::unexpected(ok.error());
    return folder / (std::string(app_id) + ".instance");
  }
  std::filesystem::path folder = "/tmp/" + std::string(app_id) + "-" + std::to_string(::getuid());
  // An existing folder is fine, as an earlier start may have made it. Since anyone can create
  // names in /tmp, the check below decides whether it is really ours.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text("cannot create " + folder.string()));
  }
  auto ok = check_private_folder(folder);
  if (!ok) return std::unexpected(ok.error());
  return folder / "instance";
}

namespace {

// Serialises claims of one socket path between processes.
std::expected<util::UniqueFd, std::string> lock_claims(const std::filesystem::path& path) {
  // The lock has a file of its own because the socket file comes and goes. Nothing here removes
  // it: with the name unlinked, two starts could each lock a different file.
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  util::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(errno_text("cannot open " + lock_path.string()));
  // Blocks, so a second start waits until the first has finished its claim, including any wait for
  // an answer.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text("cannot lock " + lock_path.string()));
  }
  return lock;
}

// A connection to the copy listening on `path`, or an invalid descriptor when
// nobody listens (a socket file left by a copy that ended is removed).
std::expected<util::UniqueFd, std::string> connect_to_running(const std::filesystem::path& path,
                                                              const sockaddr_un& addr) {
  util::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return std::unexpected(errno_text("socket"));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    // Checked before anything is sent, so arguments do not reach a socket held by another user.
    if (!peer_is_this_user(client.get())) {
      return std::unexpected("the running copy's socket " + path.string() + " belongs to another user");
    }
    return client;
  }
  // Refused means the file exists but nobody listens. It has to go, because bind fails on an
  // existing path. ENOENT means the path is already free.
  if (errno == ECONNREFUSED) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(errno_text("cannot remove " + path.string()));
    log::info(kSingleInstanceTarget, "stale instance socket removed");
  } else if (errno != ENOENT) {
    return std::unexpected(errno_text("cannot reach " + path.string()));
  }
  return util::UniqueFd(-1);
}

// Sends `mine` and waits for the running copy to say it took it.
bool hand_to(int connection, const Handoff& mine, std::chrono::milliseconds answer_timeout) {
  if (!write_all(connection, encode_handoff(mine))) return false;
  ::shutdown(connection, SHUT_WR);
  auto answer = read_line(connection, static_cast<int>(answer_timeout.count()));
  // A copy that closes without answering yields an empty text, which does not match and so counts
  // as not taken.
  return answer && *answer == kAnswer;
}

// Callers hold the claim lock: between bind and listen a connection is refused, which another
// start would take for a stale socket file. The returned descriptor belongs to the caller.
std::expected<int, std::string> bind_listener(const std::filesystem::path& path, const sockaddr_un& addr) {
  util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(errno_text("socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(errno_text("cannot bind " + path.string()));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(listener.get(), 8) != 0) return std::unexpected(errno_text("cannot listen on " + path.string()));
  return listener.release();
}

}  // namespace

std::expected<InstanceSocket::Claim, std::string> InstanceSocket::claim(const std::filesystem::path& path,
                                                                        const Handoff& mine,
                                                                        std::chrono::milliseconds answer_timeout) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  // Held until this function returns, so the next start finds the socket already listening or the
  // path free, not a state in between.
  auto lock = lock_claims(path);
  if (!lock) return std::unexpected(lock.error());
  auto running = connect_to_running(path, *addr);
  if (!running) return std::unexpected(running.error());
  if (running->get() >= 0) {
    // A copy that is there but silent is an outcome of its own, not an error, so the caller can
    // tell it from a failed claim.
    if (!hand_to(running->get(), mine, answer_timeout)) return Claim{Unanswered{}};
    return Claim{HandedOver{}};
  }
  auto listener = bind_listener(path, *addr);
  if (!listener) return std::unexpected(listener.error());
  return Claim{std::unique_ptr<InstanceSocket>(new InstanceSocket(path, *listener))};
}

std::expected<std::unique_ptr<InstanceSocket>, std::string> InstanceSocket::listen_if_free(
    const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto lock = lock_claims(path);
  if (!lock) return std::unexpected(lock.error());
  auto running = connect_to_running(path, *addr);
  if (!running) return std::unexpected(running.error());
  // A null pointer means another copy is listening. The probing connection closes without sending
  // anything, so that copy reads an empty message.
  if (running->get() >= 0) return std::unique_ptr<InstanceSocket>();
  auto listener = bind_listener(path, *addr);
  if (!listener) return std::unexpected(listener.error());
  return std::unique_ptr<InstanceSocket>(new InstanceSocket(path, *listener));
}

std::expected<bool, std::string> InstanceSocket::hand_over(const std::filesystem::path& path, const Handoff& mine,
                                                           std::chrono::milliseconds answer_timeout) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto running = connect_to_running(path, *addr);
  if (!running) return std::unexpected(running.error());
  // Unlike claim, this does not bind the path when nobody listens; false leaves the next step to
  // the caller.
  if (running->get() < 0) return false;
  if (!hand_to(running->get(), mine, answer_timeout)) {
    return std::unexpected(std::string("the running copy did not take the hand-off"));
  }
  return true;
}

InstanceSocket::InstanceSocket(std::filesystem::path path, int listener) : path_(std::move(path)), listener_(listener) {
  // Without the pipe both ends are -1, and the accept loop then watches the listener alone.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  struct stat bound {};
  // Device and inode identify the file bound here, so the destructor can tell it from a later one
  // under the same path.
  if (::lstat(path_.c_str(), &bound) == 0) {
    bound_device_ = bound.st_dev;
    bound_inode_ = bound.st_ino;
  }
}

InstanceSocket::~InstanceSocket() {
  // The order matters: wake the thread, join it, and only then close the descriptors it polls.
  // Closed earlier, their numbers could be reused while the thread still uses them. A hand-off in
  // progress is finished first, so the join can take that long.
  if (wake_[1] >= 0) {
    char c = 'x';
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // Only the file this copy bound: another copy may have taken the path
  // since (after someone removed ours), and its socket stays.
  struct stat now {};
  if (bound_inode_ != 0 && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == bound_device_ &&
      now.st_ino == bound_inode_) {
    ::unlink(path_.c_str());
  }
}

void InstanceSocket::serve(std::function<void(Handoff)> deliver) {
  // `deliver` runs on this thread, not the caller's. Call serve at most once per object: assigning
  // over a running std::thread ends the program.
  thread_ = std::thread([this, deliver = std::move(deliver)] { accept_loop(deliver); });
}

void InstanceSocket::accept_loop(const std::function<void(Handoff)>& deliver) {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the listener, so stopping wins over a connection that
    // arrived at the same time. With one descriptor polled, the second entry's revents stays zero.
    if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    util::UniqueFd conn(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    if (!peer_is_this_user(conn.get())) {
      log::warn(kSingleInstanceTarget, "hand-off from another user refused");
      continue;
    }
    // Connections are handled in turn; while this one is read, others wait in the listen queue.
    auto line = read_line(conn.get());
    std::expected<Handoff, std::string> handoff =
        line ? decode_handoff(*line) : std::expected<Handoff, std::string>(std::unexpected("no message"));
    // No answer is sent for a dropped message, so the sender sees its hand-off as not taken.
    if (!handoff) {
      log::warn(kSingleInstanceTarget, "malformed hand-off dropped",
                {{"error", log::display(log::outside(handoff.error()))}});
      continue;
    }
    // Answered once taken: when the later start ends, its arguments are in.
    deliver(std::move(*handoff));
    (void)write_all(conn.get(), kAnswer);
  }
}

}  // namespace tolvarin::platform
