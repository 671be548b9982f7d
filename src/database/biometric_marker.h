#pragma once
// The biometric enrolment marker ("<database file name>.bio"): the record a
// platform key store would keep of a master key stored behind a biometric
// check. This program never writes it; it reads it to tell whether biometric
// unlock is enabled, and the password reset after a recovery deletes it.
#include <filesystem>

namespace tolvarin::db {

// In the database's folder, the database file's name followed by ".bio"
// (quenterra.db3.bio when the path has no usable file name).
std::filesystem::path biometric_marker_path(const std::filesystem::path& db_path);

// Enrolled when the marker can be read, is longer than 8 bytes, begins with
// "BIO1" and has format version 1 as its fifth byte. Any failure reads as not
// enrolled.
bool biometric_enabled(const std::filesystem::path& db_path);

}  // namespace tolvarin::db
