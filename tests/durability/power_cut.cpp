/*
 * Puts a set of folders back to what a disk would hold after the power went out. A program run
 * with the variables from environment() is preloaded with a shim, and the store folder holds a
 * journal, file copies and pinned files. cut() reads the journal, moves the real folders aside
 * into the store and rebuilds them from the recorded state, taking the present state for whatever
 * the journal does not mention. It then empties the store, so a new run starts a new record.
 */
#include "durability/power_cut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "powercut/passthrough.h"

namespace tolvarin::test {
namespace fs = std::filesystem;
namespace {

struct Entry {
  std::string name;
  std::string key;
  char type;  // 'f' file, 'd' folder
};

// Device and inode name a file whatever its path, as in "2049:77", so a key taken before a rename
// within the same filesystem still matches afterwards. lstat gives a symbolic link its own key; a
// failed call gives an empty one.
std::string key_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// What the journal says the disk holds: each folder's entries and each
// file's bytes (a copy in the store, or empty), by key.
struct Record {
  std::map<std::string, std::vector<Entry>> folders;
  // An empty optional means the file is recorded as having no bytes; a missing key means the
  // journal says nothing about it.
  std::map<std::string, std::optional<fs::path>> files;
};

// Later lines replace earlier ones for the same key, so the last recorded state wins. Without a
// journal the record is empty and everything is rebuilt as it stands.
Record read_record(const fs::path& store) {
  Record r;
  std::ifstream in(store / "journal");
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // the last line lacks its line break: cut short
    std::istringstream words(line);
    std::string kind, key;
    words >> kind >> key;
    if (kind == "D") {
      std::vector<Entry> entries;
      std::string item;
      while (words >> item) {
        // An item reads hex name, key, type: in "6162/2049:77/f" the slashes are at 4 and 12,
        // giving "ab", "2049:77" and 'f'. The type must be exactly one character, or the item is
        // skipped.
        const auto a = item.find('/');
        const auto b = item.rfind('/');
        if (a == std::string::npos || a == b || b + 2 != item.size()) continue;
        entries.push_back({unhex(item.substr(0, a)), item.substr(a + 1, b - a - 1), item[b + 1]});
      }
      // A line with no items still records the folder, as empty, which differs from a folder never
      // mentioned.
      r.folders[key] = std::move(entries);
    } else if (kind == "C") {
      std::string copy;
      words >> copy;
      r.files[key] = store / copy;
    } else if (kind == "N") {
      r.files[key] = std::nullopt;
    }
  }
  return r;
}

// Keeps a reference to the record, which must outlive it.
class Rebuild {
 public:
  Rebuild(const Record& record, std::map<std::string, fs::path> now) : record_(record), now_(std::move(now)) {}

  void folder(const std::string& key, const fs::path& dest) {
    // Each key is filled once, even if recorded under two parents; this also ends the recursion
    // should recorded entries form a loop.
    if (!seen_.insert(key).second) return;
    std::vector<Entry> entries;
    const auto where = now_.find(key);
    if (auto it = record_.folders.find(key); it != record_.folders.end()) {
      entries = it->second;
    } else if (where != now_.end()) {
      // Never changed: as it is.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(where->second, ec)) {
        const auto status = e.symlink_status();
        const char type = fs::is_directory(status) ? 'd' : fs::is_regular_file(status) ? 'f' : '?';
        entries.push_back({e.path().filename().string(), key_of(e.path()), type});
      }
    }
    for (const Entry& e : entries) {
      // Skipped here whatever the journal says, because the last loop moves the current ones in.
      if (powercut::passthrough(e.name)) continue;
      const fs::path target = dest / e.name;
      if (e.type == 'd') {
        fs::create_directory(target);
        folder(e.key, target);
      } else if (e.type == 'f') {
        file(e.key, target);
      }
    }
    // Files that flush themselves are as they are now.
    if (where != now_.end()) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(where->second, ec)) {
        if (powercut::passthrough(e.path().filename().string()) && e.is_regular_file()) {
          // Moving is enough, since the old tree is thrown away after the rebuild.
          fs::rename(e.path(), dest / e.path().filename());
        }
      }
    }
  }

 private:
  void file(const std::string& key, const fs::path& target) {
    std::optional<fs::path> from;
    if (auto it = record_.files.find(key); it != record_.files.end()) {
      from = it->second;
    } else if (auto now = now_.find(key); now != now_.end()) {
      from = now->second;  // never written: as it is
    }
    // Nothing to copy means recorded as empty or known nowhere: the name survived but its content
    // did not, so an empty file is made.
    if (from) {
      fs::copy_file(*from, target);
    } else {
      std::ofstream(target, std::ios::binary);
    }
  }

  const Record& record_;
  std::map<std::string, fs::path> now_;
  std::set<std::string> seen_;
};

}  // namespace

PowerCut::PowerCut(fs::path store, std::vector<fs::path> roots, bool flushes)
    : store_(std::move(store)), roots_(std::move(roots)), flushes_(flushes) {
  // The folders are created first because canonical throws on a missing path.
  for (auto& root : roots_) {
    fs::create_directories(root);
    root = fs::canonical(root);
  }
  fs::create_directories(store_);
}

std::map<std::string, std::string> PowerCut::environment() const {
  std::string roots;
  for (const auto& root : roots_) {
    if (!roots.empty()) roots.push_back(':');
    roots.append(root.string());
  }
  // The store must exist at this point, as canonical needs it. The last variable is the inverse of
  // flushes_.
  return {{"LD_PRELOAD", TOLVARIN_POWERCUT_SHIM},
          {"POWERCUT_STORE", fs::canonical(store_).string()},
          {"POWERCUT_ROOTS", roots},
          {"POWERCUT_NO_FLUSH", flushes_ ? "0" : "1"}};
}

void PowerCut::cut() {
  const Record record = read_record(store_);
  // Where everything is now, by key: the roots' trees, then the files the
  // record kept alive.
  std::map<std::string, fs::path> now;
  std::vector<std::string> root_keys;
  std::vector<fs::path> aside;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    // The key has to be read before the rename, while the path still leads to the folder.
    root_keys.push_back(key_of(roots_[i]));
    aside.push_back(store_ / ("before-cut-" + std::to_string(i)));
    fs::rename(roots_[i], aside.back());
    // The recursive walk does not yield the root itself, so it is added by hand.
    now[root_keys.back()] = aside.back();
    for (const auto& e : fs::recursive_directory_iterator(aside.back())) now.emplace(key_of(e.path()), e.path());
  }
  // A pinned file is used only when its key was not found in the trees, as emplace keeps the first
  // path.
  for (const auto& e : fs::directory_iterator(store_)) {
    if (e.path().filename().string().starts_with("pin-")) now.emplace(key_of(e.path()), e.path());
  }
  // One instance serves all the roots, so a folder already rebuilt under one is not filled again
  // under another.
  Rebuild rebuild(record, now);
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    fs::create_directory(roots_[i]);
    rebuild.folder(root_keys[i], roots_[i]);
  }
  // A new record for what runs next.
  fs::remove_all(store_);
  fs::create_directories(store_);
}

}  // namespace tolvarin::test
