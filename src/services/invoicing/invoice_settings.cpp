#include "services/invoicing/invoice_settings.h"

#include <array>
#include <utility>

#include "services/validation/validators.h"

namespace tolvarin::invoicing {
namespace {

using json::Json;

constexpr std::size_t kMaxHostChars = 255;
constexpr std::size_t kMaxTemplateChars = 10000;

// A member the reader may find missing (then it keeps its default) but never
// null, unless it is one of the optional paths.
template <class T>
void take(json::RecordReader& reader, std::string_view name, T& field) {
  if constexpr (json::detail::IsOptional<T>::value) {
    reader.optional(name, field);
  } else {
    std::optional<T> given;
    reader.optional(name, given);
    if (given) field = std::move(*given);
  }
}

// The first member of a non-optional kind given as null, with the reader's
// text for it (null is taken as "missing" by RecordReader::optional).
std::optional<std::string> null_for_required_member(const Json& object) {
  std::optional<std::string> refusal;
  for (auto it = object.begin(); it != object.end() && !refusal; ++it) {
    if (!it.value().is_null()) continue;
    json::for_each_member<InvoiceSettings>([&](const auto& m) {
      using T = typename std::remove_cvref_t<decltype(m)>::value_type;
      if constexpr (!json::detail::IsOptional<T>::value) {
        if (!refusal && m.name == it.key()) refusal = json::decode<T>(it.value()).error();
      }
    });
  }
  return refusal;
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::expected<InvoiceSettings, std::string> InvoiceSettings::from_json(const Json& j) {
  // Only the object form: nothing in the program writes or sends another.
  if (!j.is_object()) return std::unexpected(json::invalid_type(j, "struct InvoiceSettings"));
  if (auto refusal = null_for_required_member(j)) return std::unexpected(std::move(*refusal));
  json::RecordReader reader(j, json::kDescription<InvoiceSettings>.name, json::kDescription<InvoiceSettings>.names);
  InvoiceSettings out;
  json::for_each_member<InvoiceSettings>([&](const auto& m) { take(reader, m.name, out.*(m.pointer)); });
  return reader.finish(std::move(out));
}

std::expected<InvoiceSettings, std::string> invoice_settings_from_value(const Json& value) {
  return InvoiceSettings::from_json(value);
}

std::expected<InvoiceSettings, std::string> invoice_settings_from_text(std::string_view text) {
  // The shared parser skips a byte-order mark; the stored file never has one,
  // so a file that begins with anything but JSON blanks and "{" is refused.
  std::size_t start = 0;
  while (start < text.size() && is_blank_byte(text[start])) ++start;
  if (start < text.size() && text[start] != '{') {
    return std::unexpected("expected `{` at byte " + std::to_string(start + 1));
  }
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return InvoiceSettings::from_json(*parsed);
}

std::string invoice_settings_to_json(const InvoiceSettings& settings) { return json::compact(json::encode(settings)); }

std::string invoice_settings_file_text(const InvoiceSettings& settings) {
  return json::indented(json::encode(settings));
}

CommandResult<void> validate_invoice_settings(const InvoiceSettings& s) {
  using validation::InputRuleError;
  auto refuse = [](std::string field, std::string message) -> CommandResult<void> {
    return std::unexpected(
        validation::from_input_rule_error(InputRuleError::invalid_value(std::move(message), std::move(field))));
  };
  if (s.smtp_port < 1 || s.smtp_port > 65535) {
    return refuse("smtp_port", "doit être entre 1 et 65535, reçu " + std::to_string(s.smtp_port));
  }
  if (!s.smtp_host.empty()) {
    const std::string_view host = validation::trim(s.smtp_host);
    if (host.empty()) return refuse("smtp_host", "ne doit pas être vide");
    if (validation::char_count(host) > kMaxHostChars) {
      return refuse("smtp_host", "longueur maximale " + std::to_string(kMaxHostChars));
    }
    // The checked copy is dropped: the address is stored as typed.
    if (auto email = validation::validate_email(s.smtp_from_email); !email) {
      return std::unexpected(std::move(email.error()));
    }
  }
  // The system reads a path up to its first NUL: one holding it would name
  // another file or folder than the one shown.
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> paths{{
      {"logo_path", &s.logo_path},
      {"signature_path", &s.signature_path},
      {"output_dir", &s.output_dir},
  }};
  for (const auto& [field, path] : paths) {
    if (*path && path->value().find('\0') != std::string::npos) {
      return refuse(std::string(field), "ne doit pas contenir le caractère NUL");
    }
  }
  const std::array<std::pair<std::string_view, const std::string*>, 4> templates{{
      {"email_subject_template_single", &s.email_subject_template_single},
      {"email_subject_template_multiple", &s.email_subject_template_multiple},
      {"email_body_template_single", &s.email_body_template_single},
      {"email_body_template_multiple", &s.email_body_template_multiple},
  }};
  for (const auto& [field, text] : templates) {
    const std::size_t count = validation::char_count(*text);
    if (count > kMaxTemplateChars) {
      return refuse(std::string(field),
                    "longueur maximale " + std::to_string(kMaxTemplateChars) + ", reçu " + std::to_string(count));
    }
  }
  return {};
}

}  // namespace tolvarin::invoicing
