#include "services/backup/rollback.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "database/side_files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/unique_fd.h"
#include "util/write_atomic.h"

namespace tolvarin::backup {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "backup";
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

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

std::string text(const std::error_code& ec) { return ec.message(); }
std::error_code last_error() { return {errno, std::generic_category()}; }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void step(const StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

// ---------------------------------------------------------------- copies

// Copies the bytes of `from` into `to` (created owner-only, or truncated).
std::expected<void, std::error_code> copy_bytes(const fs::path& from, const fs::path& to, bool synced) {
  util::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(last_error());
  util::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(last_error());
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return std::unexpected(last_error());
      }
      kernel_copy = false;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      done += w;
    }
  }
  if (synced && ::fsync(out.get()) != 0) return std::unexpected(last_error());
  return out.close();
}

std::string copy_failure(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return "copy '" + from.string() + "'→'" + to.string() + "': " + text(ec);
}

std::expected<void, std::string> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("mkdir '" + folder.string() + "': " + text(ec));
  return {};
}

// A saved copy of a live file, flushed to the disk.
std::expected<void, std::string> save_file(const fs::path& live, const fs::path& saved) {
  if (auto copied = copy_bytes(live, saved, true); !copied)
    return std::unexpected(copy_failure(live, saved, copied.error()));
  return {};
}

// Puts `from` in place of `target`: a flushed copy under a temporary name in
// the target's folder, renamed over it. A crash leaves the old file or the new
// one, and at worst the temporary file beside it.
std::expected<void, std::string> place_file(const fs::path& from, const fs::path& target) {
  const fs::path tmp = with_suffix(target, kTmpSuffix);
  if (auto copied = copy_bytes(from, tmp, true); !copied)
    return std::unexpected(copy_failure(from, target, copied.error()));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(copy_failure(from, target, last_error()));
  db::sync_parent_folder(target);
  return {};
}

std::expected<void, std::string> remove_live(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return std::unexpected("remove '" + p.string() + "': " + text(ec));
  db::sync_parent_folder(p);
  return {};
}

// Puts the tree `from` in place of the folder `target`: copied (flushed)
// beside it, then swapped in by two renames.
std::expected<void, std::string> place_tree(const fs::path& from, const fs::path& target, const StepHook& hook,
                                            std::string_view name) {
  const fs::path fresh = with_suffix(target, kNewSuffix);
  const fs::path old = with_suffix(target, kOldSuffix);
  std::error_code ec;
  fs::remove_all(fresh, ec);
  fs::remove_all(old, ec);
  if (auto made = make_folder(target.parent_path()); !made) return made;
  if (auto copied = copy_dir_recursive(from, fresh, true); !copied) return copied;
  db::sync_parent_folder(fresh);
  if (present(target)) {
    step(hook, std::string(name) + ":aside");
    if (::rename(target.c_str(), old.c_str()) != 0) {
      return std::unexpected("remove live invoices: " + text(last_error()));
    }
  }
  step(hook, std::string(name) + ":in");
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    return std::unexpected("copy '" + from.string() + "'→'" + target.string() + "': " + text(last_error()));
  }
  db::sync_parent_folder(target);
  fs::remove_all(old, ec);
  if (ec) log::warn(kTarget, "restore: ancien dossier non supprimé (best-effort)", {{"error", log::display(text(ec))}});
  return {};
}

// ---------------------------------------------------------------- state

struct SwapState {
  std::string phase;
  // What existed before the restore (and so is in the folder).
  bool had_db = false, had_wal = false, had_shm = false, had_mkw = false, had_invoices = false, had_settings = false;
  // What the swap replaces besides the database and its key file.
  bool replaces_invoices = false, replaces_settings = false;
  std::vector<std::string> remove_when_done;
};

json::Json to_json(const SwapState& s) {
  json::Json j = json::Json::object();
  j["phase"] = s.phase;
  j["had"] = {{"db", s.had_db},   {"wal", s.had_wal},           {"shm", s.had_shm},
              {"mkw", s.had_mkw}, {"invoices", s.had_invoices}, {"settings", s.had_settings}};
  j["replaces"] = {{"invoices", s.replaces_invoices}, {"settings", s.replaces_settings}};
  j["remove_when_done"] = s.remove_when_done;
  return j;
}

std::optional<SwapState> read_state(const fs::path& folder) {
  std::ifstream in(folder / std::string(kStateFile), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& j = *parsed;
  SwapState s;
  auto flag = [&](const char* group, const char* name) {
    const auto g = j.find(group);
    if (g == j.end() || !g->is_object()) return false;
    const auto v = g->find(name);
    return v != g->end() && v->is_boolean() && v->get<bool>();
  };
  const auto phase = j.find("phase");
  if (phase == j.end() || !phase->is_string()) return std::nullopt;
  s.phase = phase->get<std::string>();
  s.had_db = flag("had", "db");
  s.had_wal = flag("had", "wal");
  s.had_shm = flag("had", "shm");
  s.had_mkw = flag("had", "mkw");
  s.had_invoices = flag("had", "invoices");
  s.had_settings = flag("had", "settings");
  s.replaces_invoices = flag("replaces", "invoices");
  s.replaces_settings = flag("replaces", "settings");
  if (const auto list = j.find("remove_when_done"); list != j.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (item.is_string()) s.remove_when_done.push_back(item.get<std::string>());
    }
  }
  return s;
}

std::expected<void, std::string> write_state(const fs::path& folder, const SwapState& s) {
  if (auto w = util::write_atomic(folder / std::string(kStateFile), json::compact(to_json(s))); !w) {
    return std::unexpected("write rollback state: " + text(w.error()));
  }
  return {};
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
  step(hook, "save:db");
  if (s.had_db) {
    if (auto r = save_file(t.db_path, folder / std::string(kSavedDb)); !r) return r;
  }
  step(hook, "save:wal");
  if (s.had_wal) {
    if (auto r = save_file(wal, folder / std::string(kSavedWal)); !r) return r;
  }
  if (s.had_shm) {
    if (auto r = save_file(shm, folder / std::string(kSavedShm)); !r) return r;
  }
  step(hook, "save:mkw");
  if (s.had_mkw) {
    if (auto r = save_file(t.mkw_path, folder / std::string(kSavedMkw)); !r) return r;
  }
  step(hook, "save:invoices");
  if (s.had_invoices) {
    if (auto r = copy_dir_recursive(t.invoices_dir, folder / std::string(kSavedInvoices), true); !r) return r;
  }
  step(hook, "save:settings");
  if (s.had_settings) {
    if (auto r = save_file(t.invoice_settings_path, folder / std::string(kSavedSettings)); !r) return r;
  }
  db::sync_parent_folder(folder / std::string(kSavedDb));
  return {};
}

std::expected<void, std::string> swap_in(const fs::path& staging, std::span<const std::uint8_t> mkw_image,
                                         const RestoreTargets& t, const SwapState& s, const StepHook& hook) {
  // The live log and index belong to the previous database (saved with it):
  // left beside the new file they would be replayed over it.
  step(hook, "swap:wal");
  if (auto r = remove_live(db::wal_path(t.db_path)); !r) return r;
  if (auto r = remove_live(db::shm_path(t.db_path)); !r) return r;
  step(hook, "swap:db");
  if (t.db_path.has_parent_path()) {
    if (auto made = make_folder(t.db_path.parent_path()); !made) return made;
  }
  if (auto r = place_file(staging / "db" / std::string(kSavedDb), t.db_path); !r) return r;
  step(hook, "swap:mkw");
  if (auto w = util::write_atomic(t.mkw_path, mkw_image); !w) return std::unexpected("write .mkw: " + text(w.error()));
  if (s.replaces_invoices && present(staging / "files" / "invoices")) {
    step(hook, "swap:invoices");
    if (auto r = place_tree(staging / "files" / "invoices", t.invoices_dir, hook, "swap:invoices"); !r) return r;
  }
  if (s.replaces_settings && present(staging / "config" / std::string(kSavedSettings))) {
    step(hook, "swap:settings");
    std::error_code ec;
    fs::create_directories(t.invoice_settings_path.parent_path(), ec);
    if (ec) return std::unexpected("mkdir config: " + text(ec));
    if (auto r = place_file(staging / "config" / std::string(kSavedSettings), t.invoice_settings_path); !r) return r;
  }
  return {};
}

// Puts every saved file back and removes what the swap created where nothing
// was before, so that the live files are the previous practice exactly. Each
// part is tried even when another failed; the first failure is the result.
std::expected<void, std::string> put_back(const fs::path& folder, const RestoreTargets& t, const SwapState& s,
                                          const StepHook& hook) {
  std::optional<std::string> first;
  auto keep = [&](std::expected<void, std::string> r) {
    if (!r && !first) first = std::move(r.error());
  };
  std::error_code ec;
  fs::remove(with_suffix(t.db_path, kTmpSuffix), ec);
  fs::remove(with_suffix(t.invoice_settings_path, kTmpSuffix), ec);
  fs::remove_all(with_suffix(t.invoices_dir, kNewSuffix), ec);

  const fs::path wal = db::wal_path(t.db_path);
  const fs::path shm = db::shm_path(t.db_path);
  step(hook, "undo:db");
  keep(remove_live(wal));
  keep(remove_live(shm));
  if (s.had_db) {
    keep(place_file(folder / std::string(kSavedDb), t.db_path));
  } else {
    keep(remove_live(t.db_path));
  }
  if (s.had_wal) keep(place_file(folder / std::string(kSavedWal), wal));
  if (s.had_shm) keep(place_file(folder / std::string(kSavedShm), shm));
  step(hook, "undo:mkw");
  if (s.had_mkw) {
    std::ifstream in(folder / std::string(kSavedMkw), std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      keep(std::unexpected("read saved .mkw: " + text(last_error())));
    } else if (auto w = util::write_atomic(t.mkw_path, image); !w) {
      keep(std::unexpected("write .mkw: " + text(w.error())));
    }
  } else {
    keep(remove_live(t.mkw_path));
  }
  if (s.replaces_invoices) {
    step(hook, "undo:invoices");
    if (s.had_invoices) {
      keep(place_tree(folder / std::string(kSavedInvoices), t.invoices_dir, hook, "undo:invoices"));
    } else {
      fs::remove_all(t.invoices_dir, ec);
      if (ec) keep(std::unexpected("remove live invoices: " + text(ec)));
    }
    fs::remove_all(with_suffix(t.invoices_dir, kOldSuffix), ec);
  }
  if (s.replaces_settings) {
    step(hook, "undo:settings");
    if (s.had_settings) {
      keep(place_file(folder / std::string(kSavedSettings), t.invoice_settings_path));
    } else {
      keep(remove_live(t.invoice_settings_path));
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// The swap is complete: the key's own files go when the key changed, then the
// folder (its state file first, so that an interrupted removal leaves a
// folder without state, which the next start drops).
void finish(const fs::path& folder, const SwapState& s, const StepHook& hook) {
  step(hook, "finish:key-files");
  for (const auto& file : s.remove_when_done) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec)
      log::warn(kTarget, "restore: fichier lié à l'ancienne clé non supprimé", {{"error", log::display(text(ec))}});
  }
  step(hook, "finish:state");
  std::error_code ec;
  fs::remove(folder / std::string(kStateFile), ec);
  step(hook, "finish:folder");
  fs::remove_all(folder, ec);
}

std::string kept_text(const fs::path& folder) {
  return "les données précédentes restent dans '" + folder.string() +
         "' et seront remises en place au prochain démarrage";
}

}  // namespace

fs::path rollback_dir_for(const fs::path& db_path) {
  fs::path out = db_path;
  out.replace_extension("restore_rollback");
  return out;
}

std::expected<void, std::string> restore_rollback(const fs::path& staging, std::span<const std::uint8_t> mkw_image,
                                                  const RestoreTargets& targets, const SwapOptions& options) {
  const StepHook& hook = options.at_step;
  const fs::path folder = rollback_dir_for(targets.db_path);
  std::optional<SwapState> prior = present(folder) ? read_state(folder) : std::nullopt;
  if (prior && prior->phase == "swapped") {
    finish(folder, *prior, {});
    prior.reset();
  }
  SwapState state;
  // A folder that still holds a practice that could not be put back is the
  // only good copy of it: this restore takes it as its own rollback.
  const bool reuse = prior && prior->phase == "saved";
  if (reuse) {
    state = *prior;
  } else {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("mkdir rollback: " + text(ec));
    fs::permissions(folder, fs::perms::owner_all, ec);
    state.phase = "saving";
    step(hook, "save:begin");
    if (auto w = write_state(folder, state); !w) return w;
    if (auto saved = save_previous(folder, targets, state, hook); !saved) return saved;
    state.phase = "saved";
  }
  state.replaces_invoices = state.replaces_invoices || present(staging / "files" / "invoices");
  state.replaces_settings = state.replaces_settings || present(staging / "config" / std::string(kSavedSettings));
  step(hook, "save:done");
  if (auto w = write_state(folder, state); !w) return w;

  if (auto swapped = swap_in(staging, mkw_image, targets, state, hook); !swapped) {
    log::error(kTarget, "restore: remplacement échoué, remise en place des fichiers précédents");
    auto undone = put_back(folder, targets, state, hook);
    if (undone) {
      state.phase = "undone";
      (void)write_state(folder, state);
      return std::unexpected("restauration échouée (rollback effectué): " + swapped.error());
    }
    log::error(kTarget, "restore: remise en place incomplète", {{"error", log::display(undone.error())}});
    return std::unexpected("restauration échouée et remise en place incomplète: " + swapped.error() +
                           " — remise en place: " + undone.error() + " ; " + kept_text(folder));
  }

  state.phase = "swapped";
  for (const auto& file : options.remove_when_done) state.remove_when_done.push_back(file.string());
  step(hook, "swap:done");
  (void)write_state(folder, state);
  finish(folder, state, hook);
  return {};
}

std::expected<RecoveryOutcome, std::string> recover_interrupted_restore(const RestoreTargets& targets,
                                                                        const StepHook& at_step) {
  const fs::path folder = rollback_dir_for(targets.db_path);
  if (!present(folder)) return RecoveryOutcome::Nothing;
  const std::optional<SwapState> state = read_state(folder);
  std::error_code ec;
  if (!state || state->phase == "saving") {
    // Cut short while saving (nothing live had changed yet) or while the
    // folder of a finished restore was being removed.
    fs::remove_all(folder, ec);
    log::info(kTarget, "restore interrompue avant tout remplacement: dossier de retour supprimé");
    return RecoveryOutcome::Dropped;
  }
  if (state->phase == "swapped") {
    finish(folder, *state, at_step);
    log::info(kTarget, "restore interrompue après remplacement complet: terminée");
    return RecoveryOutcome::Finished;
  }
  if (state->phase != "saved") return RecoveryOutcome::Nothing;
  auto undone = put_back(folder, targets, *state, at_step);
  if (!undone) {
    log::error(kTarget, "restore interrompue: remise en place impossible", {{"error", log::display(undone.error())}});
    return std::unexpected("une restauration interrompue n'a pas pu être annulée: " + undone.error() + " ; " +
                           kept_text(folder));
  }
  SwapState done = *state;
  done.phase = "undone";
  (void)write_state(folder, done);
  log::info(kTarget, "restore interrompue: fichiers précédents remis en place");
  return RecoveryOutcome::Undone;
}

bool restore_left_unfinished(const fs::path& db_path) {
  const fs::path folder = rollback_dir_for(db_path);
  if (!present(folder)) return false;
  const auto state = read_state(folder);
  return state && state->phase == "saved";
}

std::expected<void, std::string> copy_file_with_parents(const fs::path& from, const fs::path& to) {
  if (to.has_parent_path()) {
    if (auto made = make_folder(to.parent_path()); !made) return made;
  }
  if (auto copied = copy_bytes(from, to, false); !copied)
    return std::unexpected(copy_failure(from, to, copied.error()));
  return {};
}

namespace {

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
  if (auto made = make_folder(to); !made) return made;
  std::error_code ec;
  // The folder itself is followed when it is a link; what is inside is not.
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected("read_dir '" + from.string() + "': " + text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("dir entry: " + text(ec));
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected("dir entry: " + text(ec));
    const fs::path target = to / it->path().filename();
    if (fs::is_symlink(status)) {
      // Invoice names can carry a patient's name: the path is not logged.
      log::info(kTarget, "copy_dir_recursive: lien ignoré");
      continue;
    }
    if (fs::is_directory(status)) {
      if (auto r = copy_tree(it->path(), target); !r) return r;
      continue;
    }
    if (!fs::is_regular_file(status)) {
      log::info(kTarget, "copy_dir_recursive: élément spécial ignoré");
      continue;
    }
    if (auto copied = copy_bytes(it->path(), target, false); !copied) {
      return std::unexpected("copy '" + it->path().string() + "': " + text(copied.error()));
    }
  }
  if (ec) return std::unexpected("dir entry: " + text(ec));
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
      return std::unexpected("copy '" + from.string() + "'→'" + to.string() + "': " + text(last_error()));
    }
  }
  return {};
}

}  // namespace tolvarin::backup
