#pragma once
// Putting an invoice's PDF in place so that it survives a power cut before
// anything durable points at it, and never leaves behind a file that looks
// issued while no session holds it.
//
// The bytes go, flushed, under a private temporary name beside the invoice's
// name ("<name>.pdf.<16 hex>.pdf.tmp"). Placing links that file to the
// invoice's name (never over another file, unless it is the session's own
// invoice being made again) and flushes the folder; only then may the number
// be committed. After the commit the temporary name goes. A process that dies
// in between leaves the two names on one file: the sweep at the next unlock
// tells such a file from an issued one by that twin, and removes it unless a
// session holds it. On file systems without hard links the file is renamed
// into place instead (and the twin, with its protection, is missing).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <vector>

#include "util/clock.h"
#include "util/command_error.h"

namespace tolvarin::invoicing {

class PendingInvoiceFile {
 public:
  // `bytes` written and flushed beside `target` (its missing folders made and
  // flushed).
  [[nodiscard]] static CommandResult<PendingInvoiceFile> write(const std::filesystem::path& target,
                                                               std::span<const std::uint8_t> bytes);
  // The file `staged` (a converter's output elsewhere) brought beside
  // `target`: renamed on the same file system, else copied; flushed.
  [[nodiscard]] static CommandResult<PendingInvoiceFile> adopt(const std::filesystem::path& staged,
                                                               const std::filesystem::path& target);

  PendingInvoiceFile(PendingInvoiceFile&&) noexcept;
  PendingInvoiceFile& operator=(PendingInvoiceFile&&) = delete;
  PendingInvoiceFile(const PendingInvoiceFile&) = delete;
  PendingInvoiceFile& operator=(const PendingInvoiceFile&) = delete;
  // Not settled: abandoned.
  ~PendingInvoiceFile();

  // Gives the file its name: the target, replacing a file there only with
  // `may_replace`; else, when the target is taken, the fallback name (its
  // stem, "_" and `now` as %Y%m%d_%H%M%S). The folder is flushed before the
  // answer. The name given.
  [[nodiscard]] CommandResult<std::filesystem::path> place(bool may_replace, util::SystemTime now);

  // The number is committed: the temporary name goes.
  void settle();
  // It is not: the placed file goes too, unless it replaced the session's own.
  void abandon();

 private:
  PendingInvoiceFile(std::filesystem::path target, std::filesystem::path tmp, std::shared_lock<std::shared_mutex> turn);

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  std::optional<std::filesystem::path> placed_;
  bool replaced_ = false;
  bool done_ = false;
  std::shared_lock<std::shared_mutex> turn_;
};

// Under each root (recursively, links not followed): removes every temporary
// invoice file ("….pdf.tmp"), and the placed file of a twin whose name no
// session holds. `held` gives the absolute paths sessions hold; it runs (at
// most once, when a twin is found) while no placement is under way, and none
// starts until the sweep is over. When it fails (nullopt) no placed file is
// removed, nor its twin. The number of files removed.
std::size_t sweep_unsettled_invoice_files(const std::vector<std::filesystem::path>& roots,
                                          const std::function<std::optional<std::set<std::filesystem::path>>()>& held);

}  // namespace tolvarin::invoicing
