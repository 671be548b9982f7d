#pragma once
// A database as earlier versions of the program left it: keyed directly with
// Argon2id of the master password and the random salt kept in
// "<db>.salt", without a master-key file, at the first schema (text keys).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::test {

// Three patients, "p1:Élodie", "p2:Marc", "p3:Zoé". The last two were
// committed but never checkpointed: they exist only in the write-ahead log
// beside the file, as a crash of the earlier version would have left them.
void make_earlier_format_database(const std::filesystem::path& db_path, std::string_view password);

inline const std::vector<std::string> kEarlierFormatPatients = {"p1:Élodie", "p2:Marc", "p3:Zoé"};

}  // namespace tolvarin::test
