#pragma once
// Records that several parts of the program produce or consume, with their
// JSON forms: every member written, in this order, absent optionals as null.
// Their meaning belongs to the code that fills them.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tolvarin {

// The practice address.
struct CabinetInfo {
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<std::string> address_line1;
  std::optional<std::string> address_line2;
  std::optional<std::string> postcode;
  std::optional<std::string> city;
  std::optional<std::string> country;

  [[nodiscard]] json::Json to_json() const;
  [[nodiscard]] static std::expected<CabinetInfo, std::string> from_json(const json::Json& j);
  bool operator==(const CabinetInfo&) const = default;
};

// The practitioner's identity and practice, from the account service.
struct PractitionerProfile {
  std::string practitioner_id;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> rpps;
  std::optional<std::string> siren;
  std::optional<std::string> phone;
  std::optional<std::string> city;
  std::optional<CabinetInfo> cabinet;

  [[nodiscard]] json::Json to_json() const;
  [[nodiscard]] static std::expected<PractitionerProfile, std::string> from_json(const json::Json& j);
  bool operator==(const PractitionerProfile&) const = default;
};

// A session that a payment row may belong to.
struct CandidateSession {
  std::int64_t session_id = 0;
  std::string patient_display_name;
  std::string date_start;
  std::string status;
  std::string payment_status;

  [[nodiscard]] json::Json to_json() const;
  [[nodiscard]] static std::expected<CandidateSession, std::string> from_json(const json::Json& j);
  bool operator==(const CandidateSession&) const = default;
};

// One row of a payment-transaction scan.
struct TransactionRowMatch {
  std::uint64_t row_num = 0;
  std::string date;
  std::string patient_name;
  double amount = 0;
  std::string match_status;
  std::optional<std::string> reason;
  std::vector<CandidateSession> candidate_sessions;
  std::optional<std::int64_t> matched_session_id;
  std::optional<std::int64_t> tariff_id;
  std::optional<std::string> tariff_label;
  bool tariff_will_create = false;

  [[nodiscard]] json::Json to_json() const;
  [[nodiscard]] static std::expected<TransactionRowMatch, std::string> from_json(
      const json::Json& j);
  bool operator==(const TransactionRowMatch&) const = default;
};

struct FinancialSummary {
  std::string currency;
  double total_revenue = 0;
  std::uint64_t session_count = 0;
  double average_revenue_per_session = 0;  // not finite (no session) -> written null
  std::uint64_t unpaid_session_count = 0;
  double lost_revenue_cancelled = 0;
  double lost_revenue_no_show_unpaid = 0;
  std::optional<double> comparison_total_revenue;
  std::optional<std::uint64_t> comparison_session_count;
  std::optional<double> comparison_average_revenue;

  [[nodiscard]] json::Json to_json() const;
  [[nodiscard]] static std::expected<FinancialSummary, std::string> from_json(const json::Json& j);
  bool operator==(const FinancialSummary&) const = default;
};

// Written and read as "preview" or "final".
enum class InvoiceGenerationMode : std::uint8_t { Preview, Final };
inline constexpr std::array<std::string_view, 2> kInvoiceGenerationModeNames{"preview", "final"};
inline std::span<const std::string_view> choice_names(InvoiceGenerationMode) {
  return kInvoiceGenerationModeNames;
}

}  // namespace tolvarin
