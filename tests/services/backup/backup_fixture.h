#pragma once
// Practices on disk for the backup tests: a database keyed under a master
// password with its key file, rows, invoice files and invoice settings, in a
// folder of their own (the user's folders pointed there), and artifacts made
// from them honestly or by hand.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/handle.h"
#include "services/backup/artifact.h"
#include "services/backup/rollback.h"
#include "support/practice_data.h"
#include "support/temp_dir.h"

namespace tolvarin::test {

class Practice {
 public:
  // A practice with `size` rows, `invoices` invoice files and a settings file
  // (none when 0 / false), sealed under `password`, closed again.
  Practice(const std::filesystem::path& root, const std::string& password, PracticeSize size = {2, 5, 50},
           int invoices = 3, bool settings = true);

  backup::RestoreTargets targets() const;
  db::DatabaseHandle open() const;  // with the practice's password
  util::Key32 master_key() const;
  std::vector<std::uint8_t> key_file() const;

  // An artifact of this practice (it must be closed: the snapshot is taken
  // on a connection opened here).
  std::filesystem::path make_artifact(const std::filesystem::path& dest, std::uint64_t created_at = 1767225600) const;

  std::filesystem::path root, db_path, home, invoices, settings;
  std::string password;
};

// Every byte of the practice's live files (database and its side files,
// master-key file, invoices tree, settings), to compare before and after.
std::map<std::string, std::string> live_files(const backup::RestoreTargets& targets);

// An artifact written by hand: `tar` compressed and sealed under the archive
// key of `master_key`, the manifest with `entries`, `wrapped` as its key file.
struct CraftedArtifact {
  std::vector<std::uint8_t> tar;
  std::vector<backup::ArtifactEntry> entries = {};
  std::uint8_t format_version = 1;
  std::uint32_t schema_version = 36;
};
void write_crafted_artifact(const std::filesystem::path& dest, const util::Key32& master_key,
                            const std::vector<std::uint8_t>& key_file, const CraftedArtifact& crafted);

// The folders the restore leaves in the temporary folder, by name prefix.
int temp_folders_named(const std::string& prefix);

}  // namespace tolvarin::test
