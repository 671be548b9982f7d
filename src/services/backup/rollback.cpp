#include "services/backup/rollback.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

#include "database/side_files.h"
#include "util/file_sync.h"
#include "util/json.h"
#include "util/log.h"
#include "util/private_dirs.h"
#include "util/random.h"
#include "util/regular_file.h"
#include "util/unique_fd.h"
#include "util/write_atomic.h"

namespace tolvarin::backup {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRollbackTarget = "backup";
constexpr std::string_view kStateFile = "restore-state.json";
constexpr std::string_view kSavedDb = "quenterra.db3";
constexpr std::string_view kSavedWal = "quenterra.db3-wal";
constexpr std::string_view kSavedShm = "quenterra.db3-shm";
constexpr std::string_view kSavedMkw = "mkw";
constexpr std::string_view kSavedInvoices = "invoices";
constexpr std::string_view kSavedSettings = "invoice_setting.json";
// Temporary names inside the target's own folder.
constexpr std::string_view kTmpSuffix = ".restore-tmp";
constexpr std::string_view kNewSuffix = ".restore-new";
constexpr std::string_view kOldSuffix = ".restore-old";
// A leftover that cannot be removed is renamed "<fixed name>-<16 hexadecimal
// digits>".
constexpr std::size_t kAsideDigits = 16;

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

std::string rollback_error_text(const std::error_code& ec) { return ec.message(); }
std::error_code last_rollback_error() { return {errno, std::generic_category()}; }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void rollback_step(const StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

// Bounds of the restore's own small files: far above what they hold.
constexpr std::size_t kMaxStateBytes = 64 * 1024;
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
constexpr std::size_t kMaxSavedKeyFileBytes = 64 * 1024;

// One of the restore's own small files read whole (its state, the record of
// leftovers, the saved key file): opened without following a link and
// without waiting on a pipe, taken only when it is a regular file within
// `max_bytes`. `missing` when nothing stands at its name.
struct OwnFile {
  bool missing = false;
  std::string bytes;
};

std::expected<OwnFile, std::string> read_own_file(const fs::path& p, std::size_t max_bytes) {
  auto read = util::read_regular_file(p, max_bytes);
  if (read) return OwnFile{false, std::move(*read)};
  switch (read.error().kind) {
    case util::FileError::Kind::missing: return OwnFile{true, {}};
    case util::FileError::Kind::not_regular: return std::unexpected(std::string("pas un fichier ordinaire"));
    case util::FileError::Kind::too_large: return std::unexpected(std::string("fichier trop volumineux"));
    case util::FileError::Kind::failed: break;
  }
  return std::unexpected(rollback_error_text(read.error().code));
}

// ---------------------------------------------------------------- copies

std::string copy_failure(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return "copy '" + from.string() + "'→'" + to.string() + "': " + rollback_error_text(ec);
}

// Owner-only whatever the umask, like every folder of the practice: these
// hold its database and its invoices.
std::expected<void, std::string> make_folder(const fs::path& folder) {
  if (const std::error_code ec = util::create_private_directories(folder)) {
    return std::unexpected("mkdir '" + folder.string() + "': " + rollback_error_text(ec));
  }
  return {};
}

// A saved copy of a live file, flushed to the disk.
std::expected<void, std::string> save_file(const fs::path& live, const fs::path& saved) {
  if (auto copied = util::copy_file_contents(live, saved, true); !copied)
    return std::unexpected(copy_failure(live, saved, copied.error()));
  return {};
}

// Puts `from` in place of `target`: a flushed copy under a temporary name in
// the target's folder, renamed over it. A crash leaves the old file or the new
// one, and at worst the temporary file beside it. `before_rename` runs once
// the copy is whole, just before the live file changes.
std::expected<void, std::string> place_file(
    const fs::path& from, const fs::path& target,
    const std::function<std::expected<void, std::string>()>& before_rename = {}) {
  const fs::path tmp = with_suffix(target, kTmpSuffix);
  if (auto copied = util::copy_file_contents(from, tmp, true); !copied)
    return std::unexpected(copy_failure(from, target, copied.error()));
  if (before_rename) {
    if (auto ready = before_rename(); !ready) return ready;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(copy_failure(from, target, last_rollback_error()));
  (void)util::sync_parent_folder(target);
  return {};
}

std::expected<void, std::string> remove_live(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return std::unexpected("remove '" + p.string() + "': " + rollback_error_text(ec));
  (void)util::sync_parent_folder(p);
  return {};
}

// Removes a leftover (a file or a whole tree) and flushes its folder; the
// path when it is still there afterwards.
std::optional<fs::path> remove_leftover(const fs::path& p) {
  if (!present(p)) return std::nullopt;
  std::error_code ec;
  fs::remove_all(p, ec);
  (void)util::sync_parent_folder(p);
  if (present(p)) {
    log::warn(kRollbackTarget, "restore: reste non supprimé", {{"error", log::display(rollback_error_text(ec))}});
    return p;
  }
  return std::nullopt;
}

std::string in_the_way(const fs::path& p, const std::error_code& ec) {
  return "un reste d'une restauration précédente n'a pas pu être supprimé: '" + p.string() + "'" +
         (ec ? ": " + rollback_error_text(ec) : std::string());
}

// Said of a rollback folder whose state cannot be read, `where` it is.
std::string unreadable_state_text(std::string_view why, const fs::path& where) {
  return "l'état d'une restauration interrompue est illisible (" + std::string(why) +
         "): rien n'a été supprimé ni remis en place; ses fichiers sont conservés dans '" + where.string() + "'";
}

// A copy of the tree `from` (flushed) under the target's ".restore-new" name,
// ready to be renamed in.
std::expected<fs::path, std::string> stage_tree_beside(const fs::path& from, const fs::path& target) {
  const fs::path fresh = with_suffix(target, kNewSuffix);
  std::error_code ec;
  fs::remove_all(fresh, ec);
  // Copied into, what stays of it would pass for part of the copy.
  if (present(fresh)) return std::unexpected(in_the_way(fresh, ec));
  if (auto made = make_folder(target.parent_path()); !made) return std::unexpected(made.error());
  if (auto copied = copy_dir_recursive(from, fresh, true); !copied) return std::unexpected(copied.error());
  (void)util::sync_parent_folder(fresh);
  return fresh;
}

// ---------------------------------------------------------------- state

struct SwapState {
  std::string phase;
  // What existed before the restore (and so is in the folder).
  bool had_db = false, had_wal = false, had_shm = false, had_mkw = false, had_invoices = false, had_settings = false;
  // What the swap replaces besides the database and its key file.
  bool replaces_invoices = false, replaces_settings = false;
  // Recorded before the live invoices folder or settings file is first
  // renamed: one that never moved is still the previous one. Once the live
  // invoices folder is set aside (".restore-old"), that is recorded too.
  bool invoices_moving = false, invoices_aside = false, settings_moving = false;
  // Parts that an undo has put back (never put back again).
  bool invoices_back = false, settings_back = false;
  // The previous database and key file are back: a later attempt never
  // writes them again.
  bool keys_back = false;
  // An undo ended with them back but not all of the invoices and settings:
  // the unlock may open the database (and the practitioner work in it), so
  // later attempts remove nothing live.
  bool documents_pending = false;
  // The key's own files to remove once the swap is complete, by their names
  // (kKeyFileNames).
  std::vector<std::string> remove_when_done;
};

constexpr std::array<std::pair<KeyBoundFile, std::string_view>, 4> kKeyFileNames = {{
    {KeyBoundFile::Recovery, "recovery_file"},
    {KeyBoundFile::Metadata, "metadata_file"},
    {KeyBoundFile::SigningKey, "signing_key"},
    {KeyBoundFile::SigningPublic, "signing_public"},
}};

std::string_view key_file_name(KeyBoundFile which) {
  for (const auto& [file, name] : kKeyFileNames) {
    if (file == which) return name;
  }
  return {};
}

const fs::path& key_file_path(const KeyBoundFiles& files, KeyBoundFile which) {
  switch (which) {
    case KeyBoundFile::Recovery:
      return files.recovery_file;
    case KeyBoundFile::Metadata:
      return files.metadata_file;
    case KeyBoundFile::SigningKey:
      return files.signing_key;
    case KeyBoundFile::SigningPublic:
      break;
  }
  return files.signing_public;
}

// The file a state entry names: one of the key's own files, by its name or
// (as states written by earlier versions have it) by the very path that
// file has here. Any other entry names nothing: a state file never makes
// the program remove a file of its choosing.
std::optional<fs::path> key_file_named(const KeyBoundFiles& files, std::string_view entry) {
  for (const auto& [file, name] : kKeyFileNames) {
    const fs::path& path = key_file_path(files, file);
    if (path.empty()) continue;
    if (entry == name || entry == path.native()) return path;
  }
  return std::nullopt;
}

json::Json to_json(const SwapState& s) {
  json::Json j = json::Json::object();
  j["phase"] = s.phase;
  j["had"] = {{"db", s.had_db},   {"wal", s.had_wal},           {"shm", s.had_shm},
              {"mkw", s.had_mkw}, {"invoices", s.had_invoices}, {"settings", s.had_settings}};
  j["replaces"] = {{"invoices", s.replaces_invoices}, {"settings", s.replaces_settings}};
  j["moving"] = {
      {"invoices", s.invoices_moving}, {"invoices_aside", s.invoices_aside}, {"settings", s.settings_moving}};
  j["back"] = {{"invoices", s.invoices_back}, {"settings", s.settings_back}};
  j["keys_back"] = s.keys_back;
  j["documents_pending"] = s.documents_pending;
  j["remove_when_done"] = s.remove_when_done;
  return j;
}

bool known_phase(std::string_view phase) {
  return phase == "saving" || phase == "saved" || phase == "swapped" || phase == "undone";
}

// The state of the rollback folder: nothing when it has no state file (a
// folder just made, or one whose finished restore was being removed); an
// error when the file stands there but says nothing this program can act
// on (damaged, cut short, of an unknown phase): then nothing is known of
// what the folder holds.
std::expected<std::optional<SwapState>, std::string> read_state(const fs::path& folder) {
  auto file = read_own_file(folder / std::string(kStateFile), kMaxStateBytes);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->missing) return std::optional<SwapState>();
  auto parsed = json::parse(file->bytes);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("contenu illisible"));
  const json::Json& j = *parsed;
  SwapState s;
  auto flag = [&](const char* group, const char* name) {
    const auto g = j.find(group);
    if (g == j.end() || !g->is_object()) return false;
    const auto v = g->find(name);
    return v != g->end() && v->is_boolean() && v->get<bool>();
  };
  const auto phase = j.find("phase");
  if (phase == j.end() || !phase->is_string()) return std::unexpected(std::string("phase absente"));
  s.phase = phase->get<std::string>();
  if (!known_phase(s.phase)) return std::unexpected(std::string("phase inconnue"));
  s.had_db = flag("had", "db");
  s.had_wal = flag("had", "wal");
  s.had_shm = flag("had", "shm");
  s.had_mkw = flag("had", "mkw");
  s.had_invoices = flag("had", "invoices");
  s.had_settings = flag("had", "settings");
  s.replaces_invoices = flag("replaces", "invoices");
  s.replaces_settings = flag("replaces", "settings");
  s.invoices_moving = flag("moving", "invoices");
  s.invoices_aside = flag("moving", "invoices_aside");
  s.settings_moving = flag("moving", "settings");
  s.invoices_back = flag("back", "invoices");
  s.settings_back = flag("back", "settings");
  auto top_flag = [&](const char* name) {
    const auto v = j.find(name);
    return v != j.end() && v->is_boolean() && v->get<bool>();
  };
  s.keys_back = top_flag("keys_back");
  s.documents_pending = top_flag("documents_pending");
  if (const auto list = j.find("remove_when_done"); list != j.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (item.is_string()) s.remove_when_done.push_back(item.get<std::string>());
    }
  }
  return s;
}

std::expected<void, std::string> write_state(const fs::path& folder, const SwapState& s) {
  if (auto w = util::write_atomic(folder / std::string(kStateFile), json::compact(to_json(s))); !w) {
    return std::unexpected("write rollback state: " + rollback_error_text(w.error()));
  }
  return {};
}

// ---------------------------------------------------------------- leftovers

// The places a restore leaves things in: its fixed names beside the live
// files, and the rollback folder. Named in the record by these keys.
struct Place {
  std::string_view key;
  fs::path path;
};
constexpr std::size_t kRollbackPlace = 4;
std::array<Place, 5> places(const RestoreTargets& t) {
  return {{{"invoices_old", with_suffix(t.invoices_dir, kOldSuffix)},
           {"invoices_new", with_suffix(t.invoices_dir, kNewSuffix)},
           {"db_tmp", with_suffix(t.db_path, kTmpSuffix)},
           {"settings_tmp", with_suffix(t.invoice_settings_path, kTmpSuffix)},
           {"restore_rollback", rollback_dir_for(t.db_path)}}};
}

// One leftover: a place, under its fixed name or set aside (`aside`, the
// hexadecimal digits added to it). The record holds places and digits, not
// paths, so that it can name nothing else.
struct Leftover {
  std::size_t place = 0;
  std::string aside;
  bool operator==(const Leftover&) const = default;
};

fs::path where(const RestoreTargets& t, const Leftover& l) {
  fs::path p = places(t)[l.place].path;
  if (!l.aside.empty()) p += "-" + l.aside;
  return p;
}

bool aside_digits(std::string_view digits) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return digits.size() == kAsideDigits && std::all_of(digits.begin(), digits.end(), hex);
}

std::vector<Leftover> read_leftovers(const RestoreTargets& t) {
  auto record = read_own_file(leftovers_record_for(t.db_path), kMaxRecordBytes);
  if (!record || record->missing) return {};
  auto parsed = json::parse(record->bytes);
  if (!parsed || !parsed->is_object()) return {};
  const auto list = parsed->find("leftovers");
  if (list == parsed->end() || !list->is_array()) return {};
  const auto known = places(t);
  std::vector<Leftover> out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const auto place = item.find("place");
    const auto aside = item.find("aside");
    if (place == item.end() || !place->is_string() || aside == item.end() || !aside->is_string()) continue;
    const std::string digits = aside->get<std::string>();
    if (!digits.empty() && !aside_digits(digits)) continue;
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (known[i].key == place->get<std::string>()) out.push_back({i, digits});
    }
  }
  return out;
}

void write_leftovers(const RestoreTargets& t, const std::vector<Leftover>& list) {
  const fs::path record = leftovers_record_for(t.db_path);
  if (list.empty()) {
    std::error_code ec;
    if (fs::remove(record, ec)) (void)util::sync_parent_folder(record);
    return;
  }
  const auto known = places(t);
  json::Json items = json::Json::array();
  for (const auto& l : list) items.push_back({{"place", known[l.place].key}, {"aside", l.aside}});
  json::Json j = json::Json::object();
  j["leftovers"] = std::move(items);
  if (auto w = util::write_atomic(record, json::indented(j)); !w) {
    log::error(kRollbackTarget, "restore: liste des restes non écrite",
               {{"error", log::display(rollback_error_text(w.error()))}});
  }
}

// Which places no restore needs at the moment, so that what stands there is
// a leftover: the fixed names beside the live files, the rollback folder.
struct Free {
  bool beside = false;
  bool rollback = false;
};

// Removes the recorded leftovers and what stands in the free places. What
// the system refuses to remove is set aside from a fixed name (recorded
// under both names first, so that a crash between leaves nothing
// unrecorded); the record is left listing what is still there, which is the
// result.
std::vector<fs::path> clear_leftovers(const RestoreTargets& t, Free free) {
  const std::vector<Leftover> recorded = read_leftovers(t);
  std::vector<Leftover> candidates = recorded;
  for (std::size_t i = 0; i <= kRollbackPlace; ++i) {
    if (i == kRollbackPlace ? free.rollback : free.beside) candidates.push_back({i, {}});
  }
  auto is_free = [&](const Leftover& l) {
    return !l.aside.empty() || (l.place == kRollbackPlace ? free.rollback : free.beside);
  };
  std::vector<Leftover> stuck;
  for (const auto& c : candidates) {
    if (std::find(stuck.begin(), stuck.end(), c) != stuck.end()) continue;
    const fs::path p = where(t, c);
    if (!present(p)) continue;
    // A place a restore still needs is only kept in the record.
    if (!is_free(c)) {
      stuck.push_back(c);
      continue;
    }
    std::error_code ec;
    fs::remove_all(p, ec);
    (void)util::sync_parent_folder(p);
    if (present(p)) stuck.push_back(c);
  }
  std::vector<std::pair<std::size_t, Leftover>> renames;
  std::vector<Leftover> planned = stuck;
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    if (!stuck[i].aside.empty() || !is_free(stuck[i])) continue;
    Leftover aside{stuck[i].place, util::random_hex(kAsideDigits / 2)};
    planned.push_back(aside);
    renames.emplace_back(i, std::move(aside));
  }
  if (!renames.empty()) write_leftovers(t, planned);
  for (auto& [i, aside] : renames) {
    const fs::path from = where(t, stuck[i]);
    const fs::path to = where(t, aside);
    if (::rename(from.c_str(), to.c_str()) == 0) {
      (void)util::sync_parent_folder(to);
      stuck[i] = std::move(aside);
    }
  }
  std::vector<fs::path> left;
  for (const auto& l : stuck) left.push_back(where(t, l));
  // Told when the list changes; a retry that changes nothing says nothing.
  if (stuck != recorded) {
    write_leftovers(t, stuck);
    if (!left.empty()) {
      std::string listed;
      for (const auto& p : left) listed += (listed.empty() ? "'" : ", '") + p.string() + "'";
      log::warn(kRollbackTarget, "restore: restes non supprimés",
                {{"count", left.size()}, {"paths", log::display(listed)}});
    } else if (!recorded.empty()) {
      log::info(kRollbackTarget, "restore: restes d'une restauration précédente supprimés");
    }
  }
  return left;
}

// What may be cleared while the rollback folder stands as it does: beside the
// live files, nothing while a restore is under way or waits to be undone.
Free free_now(const fs::path& folder) {
  if (!present(folder)) return {true, false};
  const auto state = read_state(folder);
  return {state && *state && (*state)->phase == "undone", false};
}

// ---------------------------------------------------------------- phases

std::expected<void, std::string> save_previous(const fs::path& folder, const RestoreTargets& t, SwapState& s,
                                               const StepHook& hook) {
  const fs::path wal = db::wal_path(t.db_path);
  const fs::path shm = db::shm_path(t.db_path);
  s.had_db = present(t.db_path);
  s.had_wal = present(wal);
  s.had_shm = present(shm);
  s.had_mkw = present(t.mkw_path);
  s.had_invoices = present(t.invoices_dir);
  s.had_settings = present(t.invoice_settings_path);
  rollback_step(hook, "save:db");
  if (s.had_db) {
    if (auto r = save_file(t.db_path, folder / std::string(kSavedDb)); !r) return r;
  }
  rollback_step(hook, "save:wal");
  if (s.had_wal) {
    if (auto r = save_file(wal, folder / std::string(kSavedWal)); !r) return r;
  }
  if (s.had_shm) {
    if (auto r = save_file(shm, folder / std::string(kSavedShm)); !r) return r;
  }
  rollback_step(hook, "save:mkw");
  if (s.had_mkw) {
    if (auto r = save_file(t.mkw_path, folder / std::string(kSavedMkw)); !r) return r;
  }
  rollback_step(hook, "save:invoices");
  if (s.had_invoices) {
    if (auto r = copy_dir_recursive(t.invoices_dir, folder / std::string(kSavedInvoices), true); !r) return r;
  }
  rollback_step(hook, "save:settings");
  if (s.had_settings) {
    if (auto r = save_file(t.invoice_settings_path, folder / std::string(kSavedSettings)); !r) return r;
  }
  (void)util::sync_folder(folder);
  return {};
}

// The backup's invoices in place of the live folder: copied beside it, then
// two renames (the live folder aside as ".restore-old", the copy in). The
// previous folder stays aside until the restore is complete, so that undoing
// it is two renames again.
std::expected<void, std::string> swap_invoices(const fs::path& from, const RestoreTargets& t, const fs::path& folder,
                                               SwapState& s, const StepHook& hook) {
  const fs::path old = with_suffix(t.invoices_dir, kOldSuffix);
  std::error_code ec;
  fs::remove_all(old, ec);
  if (present(old)) return std::unexpected(in_the_way(old, ec));
  auto fresh = stage_tree_beside(from, t.invoices_dir);
  if (!fresh) return std::unexpected(fresh.error());
  s.invoices_moving = true;
  if (auto w = write_state(folder, s); !w) return w;
  if (present(t.invoices_dir)) {
    rollback_step(hook, "swap:invoices:aside");
    if (::rename(t.invoices_dir.c_str(), old.c_str()) != 0) {
      return std::unexpected("remove live invoices: " + rollback_error_text(last_rollback_error()));
    }
  }
  // From here ".restore-old" is known to be the previous folder (a folder of
  // that name found before could be anyone's).
  s.invoices_aside = true;
  if (auto w = write_state(folder, s); !w) return w;
  rollback_step(hook, "swap:invoices:in");
  if (::rename(fresh->c_str(), t.invoices_dir.c_str()) != 0) {
    return std::unexpected("copy '" + from.string() + "'→'" + t.invoices_dir.string() +
                           "': " + rollback_error_text(last_rollback_error()));
  }
  (void)util::sync_parent_folder(t.invoices_dir);
  return {};
}

std::expected<void, std::string> swap_in(const fs::path& staging, std::span<const std::uint8_t> mkw_image,
                                         const RestoreTargets& t, const fs::path& folder, SwapState& s,
                                         const StepHook& hook) {
  // The live log and index belong to the previous database (saved with it):
  // left beside the new file they would be replayed over it.
  rollback_step(hook, "swap:wal");
  if (auto r = remove_live(db::wal_path(t.db_path)); !r) return r;
  if (auto r = remove_live(db::shm_path(t.db_path)); !r) return r;
  rollback_step(hook, "swap:db");
  if (t.db_path.has_parent_path()) {
    if (auto made = make_folder(t.db_path.parent_path()); !made) return made;
  }
  if (auto r = place_file(staging / "db" / std::string(kSavedDb), t.db_path); !r) return r;
  rollback_step(hook, "swap:mkw");
  if (auto w = util::write_atomic(t.mkw_path, mkw_image); !w)
    return std::unexpected("write .mkw: " + rollback_error_text(w.error()));
  if (s.replaces_invoices && present(staging / "files" / "invoices")) {
    rollback_step(hook, "swap:invoices");
    if (auto r = swap_invoices(staging / "files" / "invoices", t, folder, s, hook); !r) return r;
  }
  if (s.replaces_settings && present(staging / "config" / std::string(kSavedSettings))) {
    rollback_step(hook, "swap:settings");
    if (const std::error_code ec = util::create_private_directories(t.invoice_settings_path.parent_path())) {
      return std::unexpected("mkdir config: " + rollback_error_text(ec));
    }
    auto moving = [&]() -> std::expected<void, std::string> {
      s.settings_moving = true;
      return write_state(folder, s);
    };
    if (auto r = place_file(staging / "config" / std::string(kSavedSettings), t.invoice_settings_path, moving); !r) {
      return r;
    }
  }
  return {};
}

// What putting the previous files back achieved.
struct PutBack {
  std::optional<std::string> keys_error;       // the database or its key file is not back
  std::optional<std::string> documents_error;  // the invoices or the settings are not back
  std::vector<fs::path> left;                  // leftovers that could not be removed
};

std::string kept_text(const fs::path& folder) {
  return "les données précédentes restent dans '" + folder.string() +
         "' et seront remises en place au prochain démarrage";
}

std::string left_text(const std::vector<fs::path>& left) {
  std::string out;
  for (const auto& p : left) {
    out.append(out.empty() ? " ; restent à supprimer: '" : ", '");
    out.append(p.string());
    out.push_back('\'');
  }
  return out;
}

// The previous invoices folder back in place. `cautious`: the database has
// been open to the practitioner since an earlier attempt, so the live folder
// may hold invoices made meanwhile: nothing live is removed, only a previous
// folder still aside is renamed back where the live one is missing.
std::expected<void, std::string> put_back_invoices(const fs::path& folder, const RestoreTargets& t, const SwapState& s,
                                                   bool cautious, const StepHook& hook, std::vector<fs::path>& left) {
  const fs::path target = t.invoices_dir;
  const fs::path old = with_suffix(target, kOldSuffix);
  const fs::path fresh = with_suffix(target, kNewSuffix);
  auto result = [&]() -> std::expected<void, std::string> {
    if (!s.invoices_moving) return {};
    rollback_step(hook, "undo:invoices");
    // Set aside for sure, or cut short between the rename and its record
    // (the live folder is then missing): ".restore-old" is the previous one.
    const bool aside = s.had_invoices && (s.invoices_aside || !present(target));
    if (!aside) {
      // The live folder never moved (or there was none): it is the previous
      // one; a folder the swap brought in where there was none goes.
      if (s.had_invoices || !s.invoices_aside || cautious) return {};
      if (auto still = remove_leftover(target)) {
        return std::unexpected("remove live invoices: '" + still->string() + "' reste en place");
      }
      return {};
    }
    const std::string waiting = " ; les factures précédentes restent dans '" + old.string() + "'";
    if (present(old)) {
      if (present(target)) {
        // The backup's folder is in; the practitioner may have invoiced in
        // it since the database came back: left alone then.
        if (cautious) return std::unexpected("le dossier des factures restauré est en place" + waiting);
        rollback_step(hook, "undo:invoices:aside");
        std::error_code ec;
        fs::remove_all(fresh, ec);
        if (::rename(target.c_str(), fresh.c_str()) != 0) {
          return std::unexpected("remove live invoices: " + rollback_error_text(last_rollback_error()) + waiting);
        }
      }
      rollback_step(hook, "undo:invoices:in");
      if (::rename(old.c_str(), target.c_str()) != 0) {
        return std::unexpected("put back invoices: " + rollback_error_text(last_rollback_error()) + waiting);
      }
      (void)util::sync_parent_folder(target);
      return {};
    }
    if (present(target)) return {};
    // Neither the live folder nor the one set aside: from the saved copy.
    auto copy = stage_tree_beside(folder / std::string(kSavedInvoices), target);
    if (!copy) return std::unexpected(copy.error());
    if (::rename(copy->c_str(), target.c_str()) != 0) {
      return std::unexpected("put back invoices: " + rollback_error_text(last_rollback_error()));
    }
    (void)util::sync_parent_folder(target);
    return {};
  }();
  // Whatever stands under the ".restore-new" name is a copy of the backup's.
  if (auto still = remove_leftover(fresh)) left.push_back(*still);
  return result;
}

std::expected<void, std::string> put_back_settings(const fs::path& folder, const RestoreTargets& t, const SwapState& s,
                                                   bool cautious, const StepHook& hook) {
  if (!s.settings_moving) return {};
  rollback_step(hook, "undo:settings");
  const bool live = present(t.invoice_settings_path);
  if (cautious && live) {
    return std::unexpected("les réglages de facturation précédents restent dans '" +
                           (folder / std::string(kSavedSettings)).string() + "'");
  }
  if (s.had_settings) return place_file(folder / std::string(kSavedSettings), t.invoice_settings_path);
  return live ? remove_live(t.invoice_settings_path) : std::expected<void, std::string>{};
}

// Puts every saved file back and removes what the swap created where nothing
// was before, so that the live files are the previous practice exactly. The
// database and its key file come first, and once they are back that is
// recorded, so a later attempt never writes them again. Each part is tried
// even when another failed.
PutBack put_back(const fs::path& folder, const RestoreTargets& t, SwapState& s, const StepHook& hook) {
  PutBack out;
  auto keep = [](std::optional<std::string>& first, std::expected<void, std::string> r) {
    if (!r && !first) first = std::move(r.error());
  };
  for (const fs::path& tmp : {with_suffix(t.db_path, kTmpSuffix), with_suffix(t.invoice_settings_path, kTmpSuffix)}) {
    if (auto still = remove_leftover(tmp)) out.left.push_back(*still);
  }
  const bool cautious = s.documents_pending;
  if (!s.keys_back) {
    const fs::path wal = db::wal_path(t.db_path);
    const fs::path shm = db::shm_path(t.db_path);
    rollback_step(hook, "undo:db");
    keep(out.keys_error, remove_live(wal));
    keep(out.keys_error, remove_live(shm));
    if (s.had_db) {
      keep(out.keys_error, place_file(folder / std::string(kSavedDb), t.db_path));
    } else {
      keep(out.keys_error, remove_live(t.db_path));
    }
    if (s.had_wal) keep(out.keys_error, place_file(folder / std::string(kSavedWal), wal));
    if (s.had_shm) keep(out.keys_error, place_file(folder / std::string(kSavedShm), shm));
    rollback_step(hook, "undo:mkw");
    if (s.had_mkw) {
      auto image = read_own_file(folder / std::string(kSavedMkw), kMaxSavedKeyFileBytes);
      if (image && image->missing) {
        image = std::unexpected(rollback_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
      }
      if (!image) {
        keep(out.keys_error, std::unexpected("read saved .mkw: " + image.error()));
      } else if (auto w = util::write_atomic(t.mkw_path, image->bytes); !w) {
        keep(out.keys_error, std::unexpected("write .mkw: " + rollback_error_text(w.error())));
      }
    } else {
      keep(out.keys_error, remove_live(t.mkw_path));
    }
    if (!out.keys_error) {
      s.keys_back = true;
      keep(out.keys_error, write_state(folder, s));
      // Without the record the next attempt writes them again: harmless,
      // since nothing opens them before the undo is over.
      if (out.keys_error) s.keys_back = false;
    }
  }
  if (s.replaces_invoices && !s.invoices_back) {
    auto r = put_back_invoices(folder, t, s, cautious, hook, out.left);
    s.invoices_back = r.has_value();
    keep(out.documents_error, std::move(r));
  }
  if (s.replaces_settings && !s.settings_back) {
    auto r = put_back_settings(folder, t, s, cautious, hook);
    s.settings_back = r.has_value();
    keep(out.documents_error, std::move(r));
  }
  return out;
}

// The swap is complete: the key's own files go when the key changed, then
// what the swap left beside the live files (the previous invoices folder set
// aside among them: the replaced practice's documents), then the folder (its
// state file first, so that an interrupted removal leaves a folder without
// state, which the next start drops). Each removal is flushed before the next
// step, so a power cut never takes one back after the state that called for
// it is gone. The result is what could not be removed (set aside and
// recorded, to be tried again).
std::vector<fs::path> finish(const fs::path& folder, const RestoreTargets& t, const SwapState& s,
                             const KeyBoundFiles& key_bound, const StepHook& hook) {
  rollback_step(hook, "finish:key-files");
  std::size_t ignored = 0;
  for (const auto& entry : s.remove_when_done) {
    const auto file = key_file_named(key_bound, entry);
    if (!file) {
      ++ignored;
      continue;
    }
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec)
      log::warn(kRollbackTarget, "restore: fichier lié à l'ancienne clé non supprimé",
                {{"error", log::display(rollback_error_text(ec))}});
    (void)util::sync_parent_folder(*file);
  }
  if (ignored > 0) {
    // Not the program's own: left where it is.
    log::warn(kRollbackTarget, "restore: fichiers à supprimer non reconnus, laissés en place", {{"count", ignored}});
  }
  rollback_step(hook, "finish:leftovers");
  (void)clear_leftovers(t, {.beside = true, .rollback = false});
  rollback_step(hook, "finish:state");
  std::error_code ec;
  fs::remove(folder / std::string(kStateFile), ec);
  (void)util::sync_folder(folder);
  rollback_step(hook, "finish:folder");
  fs::remove_all(folder, ec);
  (void)util::sync_parent_folder(folder);
  return clear_leftovers(t, {.beside = true, .rollback = true});
}

// The undo of a failed swap (or of one cut short) as the caller reports it.
struct Undone {
  RecoveryOutcome outcome;
  std::optional<std::string> failure;  // keys not back: what failed
  std::string note;                    // what is left where, when anything is
};

Undone undo(const fs::path& folder, const RestoreTargets& t, SwapState& s, const StepHook& hook) {
  PutBack back = put_back(folder, t, s, hook);
  if (back.keys_error) {
    log::error(kRollbackTarget, "restore: remise en place incomplète", {{"error", log::display(*back.keys_error)}});
    return {RecoveryOutcome::Nothing, *back.keys_error, " ; " + kept_text(folder) + left_text(back.left)};
  }
  if (back.documents_error) {
    // The practice opens again; its documents wait beside it.
    s.documents_pending = true;
    if (auto w = write_state(folder, s); !w) {
      s.documents_pending = false;
      return {RecoveryOutcome::Nothing, w.error(), " ; " + kept_text(folder) + left_text(back.left)};
    }
    log::error(kRollbackTarget, "restore: documents précédents non remis en place",
               {{"error", log::display(*back.documents_error)}});
    return {RecoveryOutcome::PartlyUndone, std::nullopt,
            " — base et clé remises en place; non remis en place: " + *back.documents_error + " ; dossier '" +
                folder.string() + "'" + left_text(back.left)};
  }
  s.phase = "undone";
  if (auto w = write_state(folder, s); !w) return {RecoveryOutcome::Undone, std::nullopt, left_text(back.left)};
  // The previous files are back: what stands beside them is left over.
  return {RecoveryOutcome::Undone, std::nullopt, left_text(clear_leftovers(t, {.beside = true, .rollback = false}))};
}

}  // namespace

fs::path rollback_dir_for(const fs::path& db_path) {
  fs::path out = db_path;
  out.replace_extension("restore_rollback");
  return out;
}

fs::path leftovers_record_for(const fs::path& db_path) {
  fs::path out = db_path;
  out.replace_extension("restore_leftovers");
  return out;
}

std::expected<RestoreDone, std::string> restore_rollback(const fs::path& staging,
                                                         std::span<const std::uint8_t> mkw_image,
                                                         const RestoreTargets& targets, const SwapOptions& options) {
  const StepHook& hook = options.at_step;
  const fs::path folder = rollback_dir_for(targets.db_path);
  if (present(folder)) {
    // A folder whose state cannot be read is moved out of the way, whole:
    // this restore says so and goes no further; the next one may.
    if (auto kept = set_aside_unreadable_restore(targets.db_path)) return std::unexpected(std::move(*kept));
    // What an earlier restore left is settled first: its previous files must
    // be back before this one saves the live files as the previous ones.
    auto earlier = recover_interrupted_restore(targets, options.key_bound);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    if (*earlier == RecoveryOutcome::PartlyUndone) {
      return std::unexpected(
          "une restauration précédente n'a pas remis en place tous ses fichiers; ils restent dans '" + folder.string() +
          "'");
    }
  }
  // Nothing of an earlier restore is needed any more: its leftovers go, or
  // are set aside, so that none is taken for a part of this one.
  (void)clear_leftovers(targets, {.beside = true, .rollback = true});
  for (const auto& place : places(targets)) {
    if (present(place.path)) return std::unexpected(in_the_way(place.path, {}));
  }
  SwapState state;
  {
    if (const std::error_code ec = util::create_private_directories(folder)) {
      return std::unexpected("mkdir rollback: " + rollback_error_text(ec));
    }
    // The folder must be found again after a power cut, or a swap cut short
    // could not be undone.
    (void)util::sync_parent_folder(folder);
  }
  state.phase = "saving";
  rollback_step(hook, "save:begin");
  if (auto w = write_state(folder, state); !w) return std::unexpected(std::move(w.error()));
  if (auto saved = save_previous(folder, targets, state, hook); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  state.phase = "saved";
  state.replaces_invoices = present(staging / "files" / "invoices");
  state.replaces_settings = present(staging / "config" / std::string(kSavedSettings));
  rollback_step(hook, "save:done");
  if (auto w = write_state(folder, state); !w) return std::unexpected(std::move(w.error()));

  if (auto swapped = swap_in(staging, mkw_image, targets, folder, state, hook); !swapped) {
    log::error(kRollbackTarget, "restore: remplacement échoué, remise en place des fichiers précédents");
    const Undone undone = undo(folder, targets, state, hook);
    if (undone.failure) {
      return std::unexpected("restauration échouée et remise en place incomplète: " + swapped.error() +
                             " — remise en place: " + *undone.failure + undone.note);
    }
    if (undone.outcome == RecoveryOutcome::PartlyUndone) {
      return std::unexpected("restauration échouée: " + swapped.error() + undone.note);
    }
    return std::unexpected("restauration échouée (rollback effectué): " + swapped.error() + undone.note);
  }

  state.phase = "swapped";
  for (const KeyBoundFile file : options.remove_when_done) {
    state.remove_when_done.emplace_back(key_file_name(file));
  }
  rollback_step(hook, "swap:done");
  (void)write_state(folder, state);
  return RestoreDone{finish(folder, targets, state, options.key_bound, hook)};
}

std::expected<RecoveryOutcome, std::string> recover_interrupted_restore(const RestoreTargets& targets,
                                                                        const KeyBoundFiles& key_bound,
                                                                        const StepHook& at_step) {
  const fs::path folder = rollback_dir_for(targets.db_path);
  if (!present(folder)) {
    (void)retry_restore_leftovers(targets);
    return RecoveryOutcome::Nothing;
  }
  auto read = read_state(folder);
  if (!read) {
    log::error(kRollbackTarget, "restore interrompue: état illisible, rien n'est supprimé ni remis en place",
               {{"reason", log::display(read.error())}});
    return std::unexpected(unreadable_state_text(read.error(), folder));
  }
  std::optional<SwapState>& state = *read;
  std::error_code ec;
  if (!state || state->phase == "saving") {
    // Cut short while saving (nothing live had changed yet) or while the
    // folder of a finished restore was being removed.
    fs::remove_all(folder, ec);
    (void)util::sync_parent_folder(folder);
    log::info(kRollbackTarget, "restore interrompue avant tout remplacement: dossier de retour supprimé");
    (void)clear_leftovers(targets, {.beside = true, .rollback = true});
    return RecoveryOutcome::Dropped;
  }
  if (state->phase == "swapped") {
    (void)finish(folder, targets, *state, key_bound, at_step);
    log::info(kRollbackTarget, "restore interrompue après remplacement complet: terminée");
    return RecoveryOutcome::Finished;
  }
  if (state->phase != "saved") {
    (void)retry_restore_leftovers(targets);
    return RecoveryOutcome::Nothing;
  }
  const Undone undone = undo(folder, targets, *state, at_step);
  if (undone.failure) {
    log::error(kRollbackTarget, "restore interrompue: remise en place impossible",
               {{"error", log::display(*undone.failure)}});
    return std::unexpected("une restauration interrompue n'a pas pu être annulée: " + *undone.failure + undone.note);
  }
  log::info(kRollbackTarget, undone.outcome == RecoveryOutcome::Undone
                                 ? "restore interrompue: fichiers précédents remis en place"
                                 : "restore interrompue: base et clé remises en place, documents en attente");
  if (undone.outcome == RecoveryOutcome::PartlyUndone) (void)retry_restore_leftovers(targets);
  return undone.outcome;
}

std::vector<fs::path> retry_restore_leftovers(const RestoreTargets& targets) {
  return clear_leftovers(targets, free_now(rollback_dir_for(targets.db_path)));
}

bool restore_left_unfinished(const fs::path& db_path) {
  const fs::path folder = rollback_dir_for(db_path);
  if (!present(folder)) return false;
  const auto state = read_state(folder);
  return state && *state && (*state)->phase == "saved" && !(*state)->documents_pending;
}

std::optional<std::string> set_aside_unreadable_restore(const fs::path& db_path) {
  const fs::path folder = rollback_dir_for(db_path);
  if (!present(folder)) return std::nullopt;
  const auto state = read_state(folder);
  if (state) return std::nullopt;
  fs::path kept = db_path;
  kept.replace_extension("restore_kept-" + util::random_hex(kAsideDigits / 2));
  // A rename in the same folder: the folder moves whole or not at all.
  if (::rename(folder.c_str(), kept.c_str()) != 0) {
    const std::string cause = rollback_error_text(last_rollback_error());
    log::error(kRollbackTarget, "restore interrompue: état illisible, dossier de retour impossible à mettre de côté",
               {{"reason", log::display(state.error())}, {"error", log::display(cause)}});
    return unreadable_state_text(state.error(), folder) + " (mise de côté impossible: " + cause + ")";
  }
  (void)util::sync_parent_folder(kept);
  log::error(kRollbackTarget, "restore interrompue: état illisible, dossier de retour mis de côté",
             {{"reason", log::display(state.error())}, {"path", log::display(kept.string())}});
  return unreadable_state_text(state.error(), kept);
}

std::expected<void, std::string> copy_file_with_parents(const fs::path& from, const fs::path& to) {
  if (to.has_parent_path()) {
    if (auto made = make_folder(to.parent_path()); !made) return made;
  }
  if (auto copied = util::copy_file_contents(from, to, false); !copied)
    return std::unexpected(copy_failure(from, to, copied.error()));
  return {};
}

namespace {

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
  if (auto made = make_folder(to); !made) return made;
  std::error_code ec;
  // The folder itself is followed when it is a link; what is inside is not.
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected("read_dir '" + from.string() + "': " + rollback_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("dir entry: " + rollback_error_text(ec));
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected("dir entry: " + rollback_error_text(ec));
    const fs::path target = to / it->path().filename();
    if (fs::is_symlink(status)) {
      // Invoice names can carry a patient's name: the path is not logged.
      log::info(kRollbackTarget, "copy_dir_recursive: lien ignoré");
      continue;
    }
    if (fs::is_directory(status)) {
      if (auto r = copy_tree(it->path(), target); !r) return r;
      continue;
    }
    if (!fs::is_regular_file(status)) {
      log::info(kRollbackTarget, "copy_dir_recursive: élément spécial ignoré");
      continue;
    }
    if (auto copied = util::copy_file_contents(it->path(), target, false); !copied) {
      return std::unexpected("copy '" + it->path().string() + "': " + rollback_error_text(copied.error()));
    }
  }
  if (ec) return std::unexpected("dir entry: " + rollback_error_text(ec));
  return {};
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to, bool synced) {
  if (auto copied = copy_tree(from, to); !copied) return copied;
  if (synced) {
    // One flush of the whole file system instead of one per file: a tree of
    // thousands of invoices would otherwise wait on thousands of flushes.
    util::UniqueFd folder(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::syncfs(folder.get()) != 0) {
      return std::unexpected("copy '" + from.string() + "'→'" + to.string() +
                             "': " + rollback_error_text(last_rollback_error()));
    }
  }
  return {};
}

}  // namespace tolvarin::backup
