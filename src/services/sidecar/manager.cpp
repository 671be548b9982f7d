/*
 * Keeps child processes by name and matches each output line to the request waiting for its id.
 * request() puts a slot in the Pending table, writes one line to the child and sleeps on the slot.
 * A Supervisor, fed by the child's event callback, cuts the output into lines, takes the matching
 * slot out of the table and fills it. stop() takes out the slots of its sidecar and drops them,
 * which wakes their requests without an answer. The table has its own mutex, and no path here
 * holds that mutex and a slot's mutex together.
 */
#include "services/sidecar/manager.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <utility>

#include "platform/child_process.h"
#include "util/log.h"
#include "util/utf8.h"

namespace tolvarin::sidecar {

constexpr std::string_view kManagerTarget = "sidecar";

namespace {

// One waiting request's reply slot.
struct Slot {
  // Guards response and dropped; both are set under it, so a waiter cannot miss a change between
  // testing them and going to sleep.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<SidecarResponse> response;
  bool dropped = false;

  void deliver(SidecarResponse r) {
    {
      std::lock_guard lock(mutex);
      response = std::move(r);
    }
    changed.notify_all();
  }
  void drop() {
    {
      std::lock_guard lock(mutex);
      dropped = true;
    }
    changed.notify_all();
  }
};

}  // namespace

struct SidecarManager::Pending {
  struct Entry {
    // Shared with the waiting request, so a slot taken out of the table can still be filled after
    // that request has given up.
    std::shared_ptr<Slot> slot;
    std::string sidecar;
    std::uint64_t serial = 0;  // tells a registration from a later one of the same id
  };
  std::mutex mutex;
  // Keyed by the request id alone, across all sidecars, so ids must differ among all requests
  // waiting at one time.
  std::map<std::string, Entry, std::less<>> waiting;
  std::uint64_t next_serial = 1;
};

namespace {

using Pending = SidecarManager::Pending;

// What the supervisor of one sidecar keeps: its output buffer.
struct Supervisor {
  std::shared_ptr<Pending> pending;
  std::size_t max_line_bytes;
  std::string buffer;
  bool overflowed = false;

  // False stops the sidecar.
  bool on_event(platform::ChildEvent event) {
    if (auto* out = std::get_if<platform::ChildStdout>(&event)) return on_output(out->bytes);
    if (auto* err = std::get_if<platform::ChildStderr>(&event)) {
      // What a sidecar writes there may echo what it was given (a
      // transcript): its length only.
      log::error(kManagerTarget, "sidecar stderr", {{"stderr_length", err->bytes.size()}});
      return true;
    }
    // Stdout and stderr have returned above; std::get would throw if the event held anything but a
    // termination. An end by signal 9 without an exit code reads "code none, signal 9".
    const auto& end = std::get<platform::ChildTerminated>(event);
    std::string payload = "code " + (end.code ? std::to_string(*end.code) : std::string("none")) + ", signal " +
                          (end.signal ? std::to_string(*end.signal) : std::string("none"));
    log::info(kManagerTarget, "sidecar terminated", {{"payload", log::display(log::outside(payload))}});
    return true;
  }

  bool on_output(const std::string& bytes) {
    // After an overflow the start of the long line is gone, so later chunks are refused rather
    // than parsed from its middle.
    if (overflowed) return false;
    // Bytes are kept as they come and each line is decoded whole, so a
    // character cut between two chunks is not lost.
    buffer += bytes;
    for (std::string& line : split_output_lines(buffer)) deliver(util::lossy_utf8(line));
    // Complete lines have already been taken out, so this measures only the unterminated rest; a
    // rest of exactly max_line_bytes is still kept.
    if (buffer.size() > max_line_bytes) {
      log::error(kManagerTarget, "sidecar output line too long", {{"length", buffer.size()}});
      overflowed = true;
      // Swapping with an empty string gives the large allocation back, which clear() need not do.
      std::string().swap(buffer);
      return false;
    }
    return true;
  }

  void deliver(const std::string& line) {
    auto response = parse_sidecar_response(line);
    // A malformed line is logged and skipped without stopping the sidecar; a request it was meant
    // for keeps waiting until its deadline.
    if (!response) {
      log::error(kManagerTarget, "sidecar protocol error", {{"error", log::display(log::outside(response.error()))}});
      return;
    }
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(pending->mutex);
      auto it = pending->waiting.find(response->id);
      if (it == pending->waiting.end()) return;  // nobody waits for it
      slot = std::move(it->second.slot);
      // Erasing the entry with the slot means a registration is answered at most once: a second
      // line with the same id finds nothing and is ignored.
      pending->waiting.erase(it);
    }
    slot->deliver(std::move(*response));
  }
};

}  // namespace

SidecarManager::SidecarManager(std::filesystem::path program_dir, std::vector<std::string> allowed,
                               ManagerLimits limits)
    : program_dir_(std::move(program_dir)),
      allowed_(std::move(allowed)),
      limits_(limits),
      pending_(std::make_shared<Pending>()) {}

SidecarManager::~SidecarManager() {
  std::map<std::string, std::shared_ptr<platform::Child>, std::less<>> running;
  {
    std::lock_guard lock(mutex_);
    // Emptying the map under the lock lets the kills below run without it.
    running.swap(sidecars_);
  }
  for (auto& [name, child] : running) (void)child->kill();
}

std::expected<void, SidecarError> SidecarManager::start(std::string_view name) {
  // Held from the duplicate check to the insertion, so two calls for one name cannot both spawn
  // it. The supervisor never takes this mutex.
  std::lock_guard lock(mutex_);
  if (sidecars_.contains(name)) return std::unexpected(SidecarError{SidecarError::Kind::AlreadyRunning, {}});
  if (std::find(allowed_.begin(), allowed_.end(), name) == allowed_.end()) {
    log::warn(kManagerTarget, "sidecar name refused", {{"name_length", name.size()}});
    return std::unexpected(SidecarError::protocol("not a sidecar of this application"));
  }
  // The callback owns the supervisor, so the partial line and the overflow flag last from one
  // chunk to the next for as long as the callback exists.
  auto supervisor = std::make_shared<Supervisor>(Supervisor{pending_, limits_.max_line_bytes, {}, false});
  auto child = platform::spawn_child(program_dir_ / std::filesystem::path(name), [supervisor](platform::ChildEvent e) {
    return supervisor->on_event(std::move(e));
  });
  if (!child) return std::unexpected(SidecarError::protocol(std::move(child.error())));
  sidecars_.emplace(std::string(name), std::move(*child));
  return {};
}

std::expected<void, SidecarError> SidecarManager::stop(std::string_view name) {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard lock(mutex_);
    auto it = sidecars_.find(name);
    if (it == sidecars_.end()) return std::unexpected(SidecarError{SidecarError::Kind::NotRunning, {}});
    child = std::move(it->second);
    // Removed before the kill, so new requests for the name get NotRunning while the kill runs
    // unlocked. A request that already copied the pointer keeps the child object alive.
    sidecars_.erase(it);
  }
  // The result is only reported at the end, so the waiting requests are released even when the
  // kill fails.
  auto killed = child->kill();
  // Requests still waiting on this sidecar will get no answer now.
  std::vector<std::shared_ptr<Slot>> orphaned;
  {
    std::lock_guard lock(pending_->mutex);
    for (auto it = pending_->waiting.begin(); it != pending_->waiting.end();) {
      if (it->second.sidecar == name) {
        orphaned.push_back(std::move(it->second.slot));
        // erase() hands back the next valid iterator; incrementing the erased one would be
        // undefined.
        it = pending_->waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : orphaned) slot->drop();
  if (!killed) return std::unexpected(SidecarError::protocol(std::move(killed.error())));
  return {};
}

SidecarStatus SidecarManager::status(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return sidecars_.contains(name) ? SidecarStatus::Running : SidecarStatus::Stopped;
}

int SidecarManager::pid(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = sidecars_.find(name);
  return it == sidecars_.end() ? -1 : it->second->pid();
}

std::expected<SidecarResponse, SidecarError> SidecarManager::request(std::string_view name,
                                                                     const SidecarRequest& request,
                                                                     std::chrono::milliseconds timeout) {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard lock(mutex_);
    auto it = sidecars_.find(name);
    if (it == sidecars_.end()) return std::unexpected(SidecarError{SidecarError::Kind::NotRunning, {}});
    child = it->second;
  }
  // One deadline covers both the write and the wait: with a timeout of 30 s, a write that takes 5
  // s leaves 25 s for the answer. A negative timeout becomes 0, and 20 minutes becomes 10 under
  // the default limits.
  const auto deadline =
      std::chrono::steady_clock::now() + std::clamp(timeout, std::chrono::milliseconds(0), limits_.max_timeout);
  auto line = encode_request_line(request);
  // Encoding comes before the registration, so a failure here leaves no entry behind.
  if (!line) return std::unexpected(SidecarError::protocol(std::move(line.error())));

  // Registered before the line is written, so an answer that comes back at
  // once finds its slot.
  auto slot = std::make_shared<Slot>();
  std::uint64_t serial = 0;
  std::shared_ptr<Slot> replaced;
  {
    std::lock_guard lock(pending_->mutex);
    serial = pending_->next_serial++;
    auto& entry = pending_->waiting[request.id];
    // If the id was already waiting, the newer request takes its place; the older one is woken
    // below and ends with "response channel closed". For a new id this is null.
    replaced = std::move(entry.slot);
    entry = Pending::Entry{slot, std::string(name), serial};
  }
  if (replaced) replaced->drop();
  if (auto written = child->write(*line, deadline); !written) {
    return std::unexpected(SidecarError::protocol(std::move(written.error())));
  }

  std::unique_lock lock(slot->mutex);
  // The predicate is tested before sleeping, so an answer delivered during the write is seen at
  // once, and a spurious wake-up goes back to waiting.
  slot->changed.wait_until(lock, deadline, [&] { return slot->response.has_value() || slot->dropped; });
  if (slot->response) return std::move(*slot->response);
  if (slot->dropped) return std::unexpected(SidecarError::protocol("response channel closed"));
  // Released before the table's mutex is taken, which keeps the two from ever nesting.
  lock.unlock();
  {
    // Only this request's registration: the same id may have been registered
    // again since.
    std::lock_guard pending_lock(pending_->mutex);
    auto it = pending_->waiting.find(request.id);
    // If this request holds serial 5 and the id now stands under serial 6, the entry belongs to
    // the later request and stays.
    if (it != pending_->waiting.end() && it->second.serial == serial) pending_->waiting.erase(it);
  }
  // An answer may have come between the wait's end and the removal.
  std::lock_guard again(slot->mutex);
  if (slot->response) return std::move(*slot->response);
  return std::unexpected(SidecarError{SidecarError::Kind::ResponseTimeout, {}});
}

std::expected<SidecarResponse, SidecarError> SidecarManager::request_streaming(std::string_view name,
                                                                               const SidecarRequest& request,
                                                                               std::chrono::milliseconds timeout) {
  // The parameter named request hides the method, hence the explicit this.
  return this->request(name, request, timeout);
}

}  // namespace tolvarin::sidecar
