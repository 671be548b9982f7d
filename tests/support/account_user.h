#pragma once
// The practitioner's account the tests sign in with at the account stand-in.

namespace tolvarin::test {

inline constexpr const char* kAccountEmail = "claire.martin@example.org";
inline constexpr const char* kAccountPassword = "Correct-Horse-Battery-42";

}  // namespace tolvarin::test
