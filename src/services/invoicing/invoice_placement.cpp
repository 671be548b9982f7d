/*
 * Puts a finished invoice PDF under its final name in two phases, and clears away what interrupted
 * runs left behind. write or adopt brings the bytes to a temporary name, place gives them the
 * invoice name, and settle or abandon ends the attempt, with the destructor abandoning whatever
 * was not settled. Each pending file holds a shared lock from its creation until that end. The
 * sweep needs the same lock exclusively, so it waits for pending files and holds back new ones.
 */
#include "services/invoicing/invoice_placement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "services/invoicing/invoice_files.h"
#include "util/file_sync.h"
#include "util/log.h"
#include "util/private_dirs.h"

namespace tolvarin::invoicing {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTmpSuffix = ".pdf.tmp";
constexpr std::size_t kRandomHexDigits = 16;

// Placements of this process take it shared; the sweep takes it alone, so it
// never mistakes a placement under way for one a dead process left.
std::shared_mutex& placements() {
  static std::shared_mutex m;
  return m;
}

CommandError io_error(int err) { return CommandError::from_io_error(std::error_code(err, std::generic_category())); }

// Where a placement's temporary file was to be linked: "<name>.pdf" for
// "<name>.pdf.<16 hex>.pdf.tmp"; nullopt for any other name.
std::optional<std::string> twin_of(std::string_view name) {
  // Strips the name from its end: "fact_7.pdf.0123456789abcdef.pdf.tmp" loses the suffix, then the
  // 16 digits, then the dot, leaving "fact_7.pdf". The length test comes before the substr, whose
  // start would otherwise wrap below zero. A bare ".pdf" is refused because no invoice name stands
  // before it.
  if (!name.ends_with(kTmpSuffix)) return std::nullopt;
  name.remove_suffix(kTmpSuffix.size());
  if (name.size() <= kRandomHexDigits + 1) return std::nullopt;
  for (char c : name.substr(name.size() - kRandomHexDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  name.remove_suffix(kRandomHexDigits);
  if (!name.ends_with('.')) return std::nullopt;
  name.remove_suffix(1);
  if (!name.ends_with(".pdf") || name.size() == 4) return std::nullopt;
  return std::string(name);
}

// Inode numbers are unique only within one device, so both are compared.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

PendingInvoiceFile::PendingInvoiceFile(fs::path target, fs::path tmp, std::shared_lock<std::shared_mutex> turn)
    : target_(std::move(target)), tmp_(std::move(tmp)), turn_(std::move(turn)) {}

// The source is marked done, so its destructor does not delete files that now belong to the new
// object.
PendingInvoiceFile::PendingInvoiceFile(PendingInvoiceFile&& o) noexcept
    : target_(std::move(o.target_)),
      tmp_(std::move(o.tmp_)),
      placed_(std::move(o.placed_)),
      replaced_(o.replaced_),
      done_(std::exchange(o.done_, true)),
      turn_(std::move(o.turn_)) {}

PendingInvoiceFile::~PendingInvoiceFile() {
  if (!done_) abandon();
}

CommandResult<PendingInvoiceFile> PendingInvoiceFile::write(const fs::path& target,
                                                            std::span<const std::uint8_t> bytes) {
  std::shared_lock turn(placements());
  if (auto ec = util::create_directories_synced(target.parent_path())) {
    return std::unexpected(CommandError::from_io_error(ec));
  }
  // Built before any byte is written: on a failed write the early return destroys it, which
  // removes a partial temporary file and releases the lock.
  PendingInvoiceFile pending(target, private_temporary_name(target), std::move(turn));
  if (auto written = util::write_file_synced(pending.tmp_, bytes); !written) {
    return std::unexpected(CommandError::from_io_error(written.error()));
  }
  return pending;
}

CommandResult<PendingInvoiceFile> PendingInvoiceFile::adopt(const fs::path& staged, const fs::path& target) {
  std::shared_lock turn(placements());
  if (auto ec = util::create_directories_synced(target.parent_path())) {
    return std::unexpected(CommandError::from_io_error(ec));
  }
  PendingInvoiceFile pending(target, private_temporary_name(target), std::move(turn));
  // After a successful rename the staged name is gone, so a later failure removes the only copy.
  // After a copy across file systems the staged file stays with the caller.
  if (::rename(staged.c_str(), pending.tmp_.c_str()) == 0) {
    // The converter never flushed it.
    if (auto flushed = util::sync_file(pending.tmp_); !flushed) {
      return std::unexpected(CommandError::from_io_error(flushed.error()));
    }
  } else if (errno == EXDEV) {
    if (auto copied = util::copy_file_contents(staged, pending.tmp_); !copied) {
      return std::unexpected(CommandError::from_io_error(copied.error()));
    }
  } else {
    return std::unexpected(io_error(errno));
  }
  return pending;
}

CommandResult<fs::path> PendingInvoiceFile::place(bool may_replace, util::SystemTime now) {
  auto give_name = [&](const fs::path& name, bool replace) -> std::expected<bool, int> {
    if (replace) {
      // The rename uses up the temporary name, so settle and abandon then find nothing there to
      // remove.
      if (::rename(tmp_.c_str(), name.c_str()) != 0) return std::unexpected(errno);
      replaced_ = true;
      return true;
    }
    // link fails with EEXIST in one step, leaving no gap between a check and the creation in which
    // another file could be overwritten.
    if (::link(tmp_.c_str(), name.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return std::unexpected(errno);
    // No hard links here: moved without replacing, and without a twin.
    auto moved = move_into_place(tmp_, name, false);
    if (!moved) return std::unexpected(moved.error().value());
    return *moved;
  };
  // With may_replace false, a taken target yields false and leads to the fallback name, while a
  // system error is returned. With may_replace true, it is the error that leads to the fallback.
  auto named = give_name(target_, may_replace);
  fs::path placed = target_;
  // Taken by another file, or (a replacement) held where it cannot be
  // replaced: the fallback name.
  if (named ? !*named : may_replace) {
    placed = target_.parent_path() / (fallback_base_filename(target_.stem().string(), now) + ".pdf");
    // Never replaces, even when may_replace is set: a file already under the fallback name may
    // belong to another session.
    named = give_name(placed, false);
    if (named && !*named) return std::unexpected(CommandError(CommandError::Kind::Io, "invoice file name already taken"));
  }
  if (!named) return std::unexpected(io_error(named.error()));
  // Recorded before the flush, so that if the flush fails, abandon knows which name to take back.
  placed_ = placed;
  // The name the number is about to point at must outlive a power cut.
  if (auto flushed = util::sync_parent_folder(placed); !flushed) {
    return std::unexpected(CommandError::from_io_error(flushed.error()));
  }
  return placed;
}

// Leaves the placed file alone. The lock goes last, so a sweep cannot start while the temporary
// name is still being removed.
void PendingInvoiceFile::settle() {
  if (done_) return;
  done_ = true;
  std::error_code ec;
  fs::remove(tmp_, ec);
  turn_ = {};
}

void PendingInvoiceFile::abandon() {
  if (done_) return;
  done_ = true;
  std::error_code ec;
  // The placed name goes before the temporary one. A process dying between the two leaves just a
  // temporary file for the sweep; the reverse order would leave a placed file without its twin,
  // looking issued.
  if (placed_ && !replaced_) fs::remove(*placed_, ec);
  fs::remove(tmp_, ec);
  (void)util::sync_parent_folder(tmp_);
  turn_ = {};
}

std::size_t sweep_unsettled_invoice_files(const std::vector<fs::path>& roots,
                                          const std::function<std::optional<std::set<fs::path>>()>& held) {
  // Waits for every pending file of the process, so the calling thread must not hold an unsettled
  // one itself.
  std::unique_lock alone(placements());
  // Asked only when a twin is found: a large practice's unlock need not
  // read every session's invoice for nothing.
  std::optional<std::optional<std::set<fs::path>>> asked;
  auto holding = [&]() -> const std::optional<std::set<fs::path>>& {
    // The outer optional says whether held has run, the inner one carries its answer, so a failed
    // answer is remembered too and not asked for again.
    if (!asked) asked = held();
    return *asked;
  };
  std::size_t removed = 0;
  std::set<fs::path> touched;
  auto remove = [&](const fs::path& p) {
    if (::unlink(p.c_str()) == 0) {
      ++removed;
      touched.insert(p.parent_path());
    }
  };
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path tmp = it->path();
      const std::string name = tmp.filename().string();
      if (!name.ends_with(kTmpSuffix)) continue;
      struct stat st {};
      if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A link count of 1 means no second name exists, so only the temporary file goes. With more,
      // the invoice name must also lead to the same inode; a different file under that name is
      // left alone.
      if (const auto twin = twin_of(name); twin && st.st_nlink > 1) {
        const fs::path placed = tmp.parent_path() / *twin;
        struct stat pst {};
        if (::lstat(placed.c_str(), &pst) == 0 && same_file(st, pst)) {
          // Without the sessions' answer the twin is the only evidence: both
          // stay for the next sweep.
          if (!holding()) continue;
          // The lookup compares whole paths, so held must return them absolute and lexically
          // normalised. When a session holds the file, just its temporary name is removed.
          if (!holding()->contains(placed.lexically_normal())) remove(placed);
        }
      }
      remove(tmp);
    }
  }
  // One flush per changed folder, after the walk, however many files it lost.
  for (const auto& folder : touched) (void)util::sync_folder(folder);
  if (removed > 0) log::info("invoice", "unsettled invoice files removed", {{"count", removed}});
  return removed;
}

}  // namespace tolvarin::invoicing
