/*
 * Decides where invoice files live and what they are called, and moves finished files into place.
 * invoice_root picks the preview, configured or home folder, and month_folder adds year and month
 * below it and creates them. Names come from invoice_base_filename, with fallback_base_filename
 * adding a time and strip_fallback_suffix removing it. A file can be written under
 * private_temporary_name and then moved by move_into_place. stored_invoice_path and
 * resolve_invoice_absolute_path convert between absolute paths and paths relative to HOME, so both
 * depend on HOME staying the same.
 */
#include "services/invoicing/invoice_files.h"

#include <date/date.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"
#include "services/invoicing/document.h"
#include "util/local_time.h"
#include "util/private_dirs.h"
#include "util/random.h"
#include "util/unicode_text.h"

namespace tolvarin::invoicing {
namespace fs = std::filesystem;
namespace {

// A blank folder setting counts as none.
bool configured(const std::optional<std::string>& output_dir) {
  return output_dir && !util::trim_white_space(*output_dir).empty();
}

CommandResult<fs::path> month_folder(bool final, int year, unsigned month,
                                     const std::optional<std::string>& output_dir) {
  auto root = invoice_root(final, output_dir);
  if (!root) return root;
  // Room for two digits and the end mark; the month must be 1 to 12. The leading zero makes
  // folders sort by month, as in "2026/03".
  std::array<char, 4> mm{};
  std::snprintf(mm.data(), mm.size(), "%02u", month);
  fs::path folder = *root / std::to_string(year) / mm.data();
  // Flushed up the chain: an invoice flushed into it must not lose its
  // folder to a power cut.
  if (auto ec = util::create_directories_synced(folder)) return std::unexpected(CommandError::from_io_error(ec));
  return folder;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  // The comparison is on text alone: ".." is folded first, but symbolic links are not resolved.
  // "/a/b/../c" is not within "/a/b", and comparing whole components keeps "/a/bc" out of it too.
  const fs::path a = inner.lexically_normal();
  const fs::path b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    if (bi->empty()) continue;  // the trailing separator of "dir/"
    if (ai == a.end() || *ai != *bi) return false;
    ++ai;
  }
  return true;
}

}  // namespace

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

fs::path preview_root() { return platform::temp_dir() / "tolvarin" / "invoice-preview"; }

// A preview ignores output_dir. HOME is needed only for a final invoice with no configured folder,
// the one case that can fail here.
CommandResult<fs::path> invoice_root(bool final, const std::optional<std::string>& output_dir) {
  if (!final) return preview_root();
  if (configured(output_dir)) return fs::path(*output_dir);
  auto home = home_folder();
  if (!home) return std::unexpected(CommandError(CommandError::Kind::Io, "home folder not found"));
  return *home / "invoices";
}

CommandResult<fs::path> invoice_output_folder(bool final, int year, unsigned month,
                                              const std::optional<std::string>& output_dir) {
  return month_folder(final, year, month, output_dir);
}

CommandResult<fs::path> session_invoice_folder(bool final, util::SystemTime now, std::string_view date_start,
                                               const std::optional<std::string>& output_dir) {
  const std::string stamp = file_date_stamp(date_start);
  // The stamp alone does not prove a date, as file_date_stamp also collects loose digits: "ref
  // 12345678" yields eight of them. The text must parse as well before year and month are cut from
  // the stamp.
  const bool parsed = util::parse_civil_minutes(date_start, 'T', 'h') || util::parse_rfc3339(date_start);
  if (parsed && stamp.size() == 8) {
    const int year = std::stoi(stamp.substr(0, 4));
    const auto month = static_cast<unsigned>(std::stoi(stamp.substr(4, 2)));
    return month_folder(final, year, month, output_dir);
  }
  // Without a readable session date the invoice is filed under the current UTC month.
  const auto today = date::year_month_day(date::floor<date::days>(now));
  return month_folder(final, static_cast<int>(today.year()), static_cast<unsigned>(today.month()), output_dir);
}

// Number "12" and "2026-03-01T14h30" give "fact_12_20260301". The number goes in unchanged, so a
// "/" in it makes a subfolder.
std::string invoice_base_filename(std::string_view invoice_number, std::string_view date_start) {
  return "fact_" + std::string(invoice_number) + "_" + file_date_stamp(date_start);
}

CommandResult<void> check_invoice_base_filename(std::string_view base, std::string_view field) {
  const fs::path p{std::string(base)};
  if (base.empty() || p.is_absolute() || p.has_root_path()) {
    return std::unexpected(CommandError::validation(field, "must be a relative file name"));
  }
  if (base.back() == '/') return std::unexpected(CommandError::validation(field, "must name a file"));
  // Whole components are compared, so "a..b" passes while "a/../b" is refused even though it would
  // end in the same folder. Subfolders are allowed.
  for (const auto& part : p) {
    if (part == "..") return std::unexpected(CommandError::validation(field, "must not leave its folder"));
  }
  return {};
}

std::vector<fs::path> invoice_roots(const std::optional<std::string>& output_dir) {
  std::vector<fs::path> roots{preview_root()};
  if (configured(output_dir)) roots.emplace_back(*output_dir);
  // The home folder's "invoices" is listed even when another folder is configured, so files there
  // still count as inside. Without HOME it is left out and the list is still returned.
  if (auto home = home_folder()) roots.push_back(*home / "invoices");
  return roots;
}

bool inside_invoice_roots(const fs::path& path, const std::optional<std::string>& output_dir) {
  const auto roots = invoice_roots(output_dir);
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return within(path, root); });
}

// With HOME "/home/u", "/home/u/invoices/2026/03/a.pdf" is stored as "invoices/2026/03/a.pdf";
// resolve_invoice_absolute_path puts HOME back in front. A path outside HOME is kept as written.
std::string stored_invoice_path(const std::string& written) {
  auto home = home_folder();
  if (!home) return written;
  const fs::path file(written);
  if (file.is_absolute() && within(file, *home)) {
    const fs::path rest = file.lexically_normal().lexically_relative(home->lexically_normal());
    if (!rest.empty() && *rest.begin() != "..") return rest.generic_string();
  }
  // Exactly one closing slash is put on the prefix, so that HOME "/home/u" does not match
  // "/home/ux/a.pdf".
  std::string prefix = home->generic_string();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  if (written.starts_with(prefix)) return written.substr(prefix.size());
  return written;
}

// Only builds the path; whether it lies in an invoice folder is the question inside_invoice_roots
// answers.
CommandResult<fs::path> resolve_invoice_absolute_path(std::string_view stored) {
  const fs::path p{std::string(util::trim_white_space(stored))};
  if (p.is_absolute()) return p;
  auto home = home_folder();
  if (!home) return std::unexpected(CommandError::io("resolve_invoice_absolute_path", "home folder not found"));
  return *home / p;
}

// Adds 16 characters in UTC, such as "_20260302_101500". The floor to seconds keeps fractions out
// of %S. Two calls in the same second give the same name.
std::string fallback_base_filename(std::string_view base, util::SystemTime now) {
  return std::string(base) + "_" + date::format("%Y%m%d_%H%M%S", date::floor<std::chrono::seconds>(now));
}

// The suffix is added to the full target path, so the temporary file sits in the target's folder
// and the later rename stays on one filesystem. Nothing is created here.
fs::path private_temporary_name(const fs::path& target) {
  fs::path tmp = target;
  std::string suffix(1, '.');
  suffix.append(util::random_hex(8));
  suffix.append(".pdf.tmp");
  tmp += suffix;
  return tmp;
}

// True means moved, false means the name is taken, and an error is any other failure. After false,
// `from` is still there for the caller to move under another name or remove.
std::expected<bool, std::error_code> move_into_place(const fs::path& from, const fs::path& to, bool may_replace) {
  if (may_replace) {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(std::error_code(errno, std::generic_category()));
    return true;
  }
  // renameat2(RENAME_NOREPLACE): the check and the move are one step, so two
  // writers of one name cannot both win.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return true;
}

// Undoes one fallback_base_filename suffix: "fact_12_20260301_20260302_101500" gives
// "fact_12_20260301". A stem of 16 characters or fewer is returned whole, so the result is empty
// only for an empty stem.
std::string strip_fallback_suffix(std::string_view stem) {
  constexpr std::size_t kLen = 16;
  if (stem.size() <= kLen) return std::string(stem);
  const std::string_view tail = stem.substr(stem.size() - kLen);
  for (std::size_t i = 0; i < kLen; ++i) {
    // The suffix has underscores at 0 and 9, with eight date digits between them and six time
    // digits after. A name ending in just "_20260301" has its underscore at 7, where a digit is
    // due, and is kept.
    const bool underscore = i == 0 || i == 9;
    const char ch = tail[i];
    if (underscore ? ch != '_' : (ch < '0' || ch > '9')) return std::string(stem);
  }
  return std::string(stem.substr(0, stem.size() - kLen));
}

}  // namespace tolvarin::invoicing
