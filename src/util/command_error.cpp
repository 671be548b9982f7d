/*
 * Builds the errors that commands return and renders them as JSON or display text. The
 * constructors that take an operation, field or resource log one event and then compose the
 * message, while the from_ conversions only build the value. Overloads for a JoinError, an
 * error_code or a numeric id forward to the text overload, which does the logging, so an event is
 * not written twice. Failures of the database, io and internal kinds are logged as errors, the
 * other three as warnings.
 */
#include "util/command_error.h"

#include "util/blocking_pool.h"
#include "util/log.h"

namespace tolvarin {
namespace {

constexpr std::string_view kCommandErrorTarget = "tolvarin_desktop::commands::error";

std::string bracketed(std::string_view code, std::string_view cause) {
  std::string m;
  // The 3 covers "[" and "] ". For example "load" and "locked" become "[load] locked".
  m.reserve(code.size() + cause.size() + 3);
  m += '[';
  m += code;
  m += "] ";
  m += cause;
  return m;
}

}  // namespace

CommandError CommandError::database(std::string_view operation, std::string_view cause) {
  // Only the logged copy of the cause goes through log::outside; the message returned to the
  // caller carries the text unchanged.
  log::error(kCommandErrorTarget, "database operation error",
             {{"operation", log::display(operation)}, {"error", log::display(log::outside(cause))}});
  return {Kind::Database, bracketed(operation, cause)};
}

CommandError CommandError::internal(std::string_view operation, std::string_view cause) {
  log::error(kCommandErrorTarget, "internal error",
             {{"operation", log::display(operation)}, {"detail", log::display(log::outside(cause))}});
  return {Kind::Internal, bracketed(operation, cause)};
}

CommandError CommandError::internal(std::string_view operation, const util::JoinError& cause) {
  return internal(operation, cause.message);
}

CommandError CommandError::io(std::string_view operation, std::string_view cause) {
  log::error(kCommandErrorTarget, "io error",
             {{"operation", log::display(operation)}, {"path", log::display(log::outside(cause))}});
  return {Kind::Io, bracketed(operation, cause)};
}

CommandError CommandError::io(std::string_view operation, const std::error_code& cause) {
  return io(operation, cause.message());
}

CommandError CommandError::unauthorized(std::string_view operation) {
  log::warn(kCommandErrorTarget, "unauthorized access attempt", {{"operation", log::display(operation)}});
  std::string m = "[";
  m += operation;
  m += "] unauthorized";
  return {Kind::Unauthorized, std::move(m)};
}

CommandError CommandError::validation(std::string_view field, std::string_view message) {
  log::warn(kCommandErrorTarget, "validation error",
            {{"field", log::display(field)}, {"reason", log::display(log::outside(message))}});
  return {Kind::ValidationError, bracketed(field, message)};
}

CommandError CommandError::not_found(std::string_view resource, std::int64_t id) {
  // The temporary string lives until the call returns, and by then the id has been copied into the
  // message.
  return not_found(resource, std::string_view(std::to_string(id)));
}

CommandError CommandError::not_found(std::string_view resource, std::string_view id) {
  log::warn(kCommandErrorTarget, "resource not found",
            {{"resource", log::display(resource)}, {"id", log::display(log::outside(id))}});
  std::string m(resource);
  m += " not found: ";
  m += id;
  return {Kind::NotFound, std::move(m)};
}

CommandError CommandError::from_io_error(const std::error_code& ec) { return {Kind::Io, ec.message()}; }

CommandError CommandError::from_sql_error(std::string_view text, bool no_row) {
  // The library's text is dropped in this case, so the caller gets the fixed sentence whatever the
  // query was.
  if (no_row) return {Kind::NotFound, "Resource not found"};
  return {Kind::Database, std::string(text)};
}

CommandError CommandError::from_db_error_text(std::string_view text) { return {Kind::Database, std::string(text)}; }

std::string_view CommandError::variant_name() const {
  // There is no default label, so a compiler that checks switches over enums can point out a Kind
  // added without a name here.
  switch (kind_) {
    case Kind::Database:
      return "Database";
    case Kind::NotFound:
      return "NotFound";
    case Kind::ValidationError:
      return "ValidationError";
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::Internal:
      return "Internal";
    case Kind::Io:
      return "Io";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "Internal";
}

// The object has a single member named after the variant: not_found("file", 7) gives
// {"NotFound":"file not found: 7"}.
nlohmann::ordered_json CommandError::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j[std::string(variant_name())] = message_;
  return j;
}

// The prefix is put before the stored message as it is, so the same error reads "Not found: file
// not found: 7". A kind without a case would show its message with no prefix.
std::string CommandError::display() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::Database:
      prefix = "Database error: ";
      break;
    case Kind::NotFound:
      prefix = "Not found: ";
      break;
    case Kind::ValidationError:
      prefix = "Validation error: ";
      break;
    case Kind::Unauthorized:
      prefix = "Unauthorized: ";
      break;
    case Kind::Internal:
      prefix = "Internal error: ";
      break;
    case Kind::Io:
      prefix = "IO error: ";
      break;
  }
  return std::string(prefix) + message_;
}

}  // namespace tolvarin
