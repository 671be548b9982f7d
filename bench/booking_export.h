/*
 * Builds the whole export in memory from row numbers alone, without randomness or a clock, so the
 * same count gives the same text. Row i is visit i / 2500 of patient i % 2500, and the other
 * fields follow from these numbers.
 */
#pragma once
// A booking platform's appointment export of `rows` appointments of 2,500
// patients over several years, twenty columns, as the import reads it
// (shared by the import benchmarks).
#include <cstddef>
#include <cstdio>
#include <string>

namespace tolvarin::bench {

inline std::string export_text(int rows) {
  static const char* const kFirst[] = {"Élodie", "Marc", "Louise", "Jean", "Anaïs", "Paul", "Zoé", "Hugo"};
  static const char* const kLast[] = {"Roux", "Durand", "Petit", "Émile", "Martin", "Bernard", "Lefèvre", "Moreau"};
  static const char* const kStatus[] = {"Vu", "Vu", "Vu", "Absent non excusé", "Annulé", "Vu", "Honoré", "Vu"};
  std::string csv =
      "\xEF\xBB\xBFid;Date de début;Début;Durée du RDV;Agenda;Motif du RDV;Statut;ID Patient;Civilité;"
      "Nom du patient;Prénom du patient;Date de naissance;Email;Téléphone portable;Téléphone secondaire;Adresse;"
      "Code postal;Ville;Nouveau patient;RDV internet\r\n";
  // Room for about 220 bytes a row, to spare repeated regrowth; longer text would still fit.
  csv.reserve(static_cast<std::size_t>(rows) * 220);
  constexpr int kPatients = 2500;
  for (int i = 0; i < rows; ++i) {
    const int p = i % kPatients;
    const int visit = i / kPatients;
    char line[640];
    // Row 2501 is patient 1, visit 1: 03/02/2017 at 09h15, Durand1 Élodie. Days stay within 28, so
    // every month has them. The quoted address holds a line break, so one record spans two lines
    // and a reader must honour the quotes.
    std::snprintf(
        line, sizeof line,
        "RDV-%07d;%02d/%02d/%04d;%02dh%02d;45;Cabinet %d;%s;%s;DL-%05d;%s;%s%d;%s;%02d/%02d/%04d;"
        "patient%d@exemple.fr;06 %02d %02d %02d %02d;;\"%d rue des Lilas\r\nBât. %c\";750%02d;Paris;%s;%s\r\n",
        i, 1 + (p + visit) % 28, 1 + visit % 12, 2017 + visit / 12 % 8, 8 + p % 11, (p % 4) * 15, p % 2 + 1,
        visit == 0 ? "Première consultation" : "Suivi", kStatus[i % 8], p, p % 2 ? "Mme" : "M.", kLast[p % 8], p,
        kFirst[(p / 8) % 8], 1 + p % 28, 1 + p % 12, 1950 + p % 60, p, p % 100, (p / 100) % 100, visit % 100, i % 100,
        1 + p % 90, static_cast<char>('A' + p % 6), p % 20, visit == 0 ? "Oui" : "Non", p % 5 == 0 ? "1" : "0");
    csv += line;
  }
  return csv;
}

}  // namespace tolvarin::bench
