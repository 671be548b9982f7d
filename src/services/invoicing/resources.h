#pragma once
// The files built into the program for invoices: the document template
// (resources/template.fodt) and the Carlito fonts the interface's renderer
// falls back to.
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvarin::invoicing {

[[nodiscard]] std::string_view builtin_invoice_template();
[[nodiscard]] std::span<const std::uint8_t> bundled_invoice_font(bool bold);

}  // namespace tolvarin::invoicing
