#pragma once
// A practice of any size for backup tests and benchmarks: patients, sessions
// with notes, tariffs and settings written straight into the tables, invoice
// files in a folder, and a comparison of two databases row by row (every
// table, every column, every byte), so a round trip shows what it lost.
#include <cstdint>
#include <filesystem>
#include <string>

#include "database/sqlite.h"

namespace tolvarin::test {

struct PracticeSize {
  int patients = 50;
  int sessions = 1000;
  int note_chars = 400;  // per session note
};

// Fills the tables in one transaction (deterministic for a given seed).
void fill_practice(db::Connection& conn, const PracticeSize& size, std::uint32_t seed = 1);

// `count` invoice files (a few kilobytes each, in monthly subfolders) under
// `folder`; returns their total size in bytes.
std::uint64_t write_invoice_files(const std::filesystem::path& folder, int count, std::uint32_t seed = 1);

// The first difference between the two databases (a table missing, a schema
// that differs, a row count, or the first row and column whose value differs:
// type or bytes), or an empty text when every row of every table is the same.
std::string first_difference(db::Connection& a, db::Connection& b);

// The first difference between two folder trees (a file missing on either
// side or with other bytes), or an empty text.
std::string first_tree_difference(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tolvarin::test
