#include "services/sessions/payment_methods.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "services/sessions/db_support.h"
#include "services/validation/validators.h"
#include "util/json.h"

namespace tolvarin::sessions {
namespace {

std::string folded(std::string_view text) {
  const std::string_view t = validation::trim(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<std::int32_t>(t.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

CommandError unreadable(std::string_view reason) {
  return CommandError(CommandError::Kind::Internal, "read_payment_methods: " + std::string(reason));
}

}  // namespace

CommandResult<std::vector<std::string>> read_payment_methods(db::Connection& conn) {
  auto value = conn.query_optional("SELECT value FROM app_settings WHERE key = ?1", {kPaymentMethodsKey},
                                   [](const db::Row& r) { return r.opt_text("value"); });
  if (!value) return std::unexpected(detail::sql_error(value.error()));
  if (!*value || !**value) return std::vector<std::string>{"Espèces", "Carte bancaire", "Chèque", "Virement"};
  auto parsed = json::parse(***value);
  if (!parsed) return std::unexpected(unreadable(parsed.error()));
  auto labels = json::decode<std::vector<std::string>>(*parsed);
  if (!labels) return std::unexpected(unreadable(labels.error()));
  return std::move(*labels);
}

bool contains_payment_method(const std::vector<std::string>& methods, std::string_view candidate) {
  const std::string wanted = folded(candidate);
  for (const std::string& m : methods) {
    if (folded(m) == wanted) return true;
  }
  return false;
}

}  // namespace tolvarin::sessions
