#pragma once
// The error most commands reject with. It lives on the ground floor so that
// every room (database, services, commands) can speak it without reaching up. The interface tests the variant name
// (the JSON member) and recognises sentences inside the message, so variant
// names, compositions and display prefixes are fixed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tolvarin::util {
struct JoinError;
}

namespace tolvarin {

class CommandError {
 public:
  // In this order: the order is part of the serialised form.
  enum class Kind : std::uint8_t { Database, NotFound, ValidationError, Unauthorized, Internal, Io };

  // Constructors that log one event under "tolvarin_desktop::commands::error".
  // Message form "[<operation>] <cause>" unless said otherwise.
  static CommandError database(std::string_view operation, std::string_view cause);
  static CommandError internal(std::string_view operation, std::string_view cause);
  static CommandError internal(std::string_view operation, const util::JoinError& cause);
  static CommandError io(std::string_view operation, std::string_view cause);
  static CommandError io(std::string_view operation, const std::error_code& cause);
  // "[<operation>] unauthorized"
  static CommandError unauthorized(std::string_view operation);
  // "[<field>] <message>"
  static CommandError validation(std::string_view field, std::string_view message);
  // "<resource> not found: <id>" (no brackets)
  static CommandError not_found(std::string_view resource, std::int64_t id);
  static CommandError not_found(std::string_view resource, std::string_view id);

  // Silent conversions (no event, no operation code).
  static CommandError from_io_error(const std::error_code& ec);
  // The database library's error: a query that expected a row and found none
  // becomes NotFound "Resource not found"; anything else Database with its text.
  // (The database layer's own error types convert in database/command_errors.h.)
  static CommandError from_sql_error(std::string_view text, bool no_row);
  // A database-layer error: Database with its display text.
  static CommandError from_db_error_text(std::string_view text);

  // A ready message, no event.
  CommandError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string_view variant_name() const;
  // {"<Variant>":"<message>"}
  nlohmann::ordered_json to_json() const;
  // "<prefix><message>", e.g. "Validation error: [date_start] date_start is required".
  std::string display() const;

  bool operator==(const CommandError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using CommandResult = std::expected<T, CommandError>;

}  // namespace tolvarin
