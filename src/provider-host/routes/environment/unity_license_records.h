#pragma once
// The JSON forms of the Unity licence state: the snapshot that
// environment.unityLicense answers, its licence files, and the stored result
// of one licence check ("last-check.json"). Every key is always written, in
// declaration order; absent values are written as null.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::host {

enum class LicenseFileKind : std::uint8_t { classic_entitlement, msix_entitlement, legacy_ulf };
enum class HubType : std::uint8_t { classic, msix, none };
enum class HubLicenseState : std::uint8_t { likely_active, needs_hub_client, not_found, unknown };
enum class NextAction : std::uint8_t { none, start_hub, sign_in_and_activate, run_check };
enum class UnityLicenseState : std::uint8_t { active, not_activated, needs_hub_client, unknown };

// One licence file the probe looked at.
struct LicenseFile {
  LicenseFileKind kind = LicenseFileKind::classic_entitlement;
  std::optional<bool> present;              // none: could not be determined
  std::optional<std::string> modified_at;   // millisecond UTC text, when present and known
  friend bool operator==(const LicenseFile&, const LicenseFile&) = default;
};

// The result of one licence check.
struct CheckedLicense {
  UnityLicenseState state = UnityLicenseState::unknown;
  std::string editor_version;  // the editor that ran the check
  std::string checked_at;      // millisecond UTC text
  friend bool operator==(const CheckedLicense&, const CheckedLicense&) = default;
};

struct UnityLicenseSnapshot {
  std::string schema_version = "0.1";
  std::array<LicenseFile, 3> files;  // classic, MSIX, legacy, always in this order
  HubType hub_type = HubType::none;
  std::optional<bool> hub_running;
  std::optional<bool> licensing_client_running;
  std::optional<bool> hub_cli_present;
  std::optional<CheckedLicense> last_check;
  HubLicenseState state = HubLicenseState::unknown;
  NextAction next_action = NextAction::run_check;
  friend bool operator==(const UnityLicenseSnapshot&, const UnityLicenseSnapshot&) = default;
};

// {schemaVersion, files, hubType, hubRunning, licensingClientRunning,
// hubCliPresent, lastCheck, state, nextAction}.
support::json::Value serialize_unity_license_snapshot(const UnityLicenseSnapshot& snapshot);
// {state, editorVersion, checkedAt}.
support::json::Value serialize_checked_license(const CheckedLicense& checked);
// The compact text of serialize_checked_license, nothing after the brace.
std::string write_checked_license_json(const CheckedLicense& checked);
// Reads a stored check: one object with exactly the three keys in any order
// (a missing, repeated or unknown key fails), a known state word, and only
// JSON white space after it. The failure's message.
std::expected<CheckedLicense, std::string> parse_checked_license_json(std::string_view bytes);

}  // namespace qor::host

namespace qor::codec {

template <>
struct Words<host::LicenseFileKind> {
  static constexpr std::string_view names[] = {"classic_entitlement", "msix_entitlement", "legacy_ulf"};
};
template <>
struct Words<host::HubType> {
  static constexpr std::string_view names[] = {"classic", "msix", "none"};
};
template <>
struct Words<host::HubLicenseState> {
  static constexpr std::string_view names[] = {"likely_active", "needs_hub_client", "not_found", "unknown"};
};
template <>
struct Words<host::NextAction> {
  static constexpr std::string_view names[] = {"none", "start_hub", "sign_in_and_activate", "run_check"};
};
template <>
struct Words<host::UnityLicenseState> {
  static constexpr std::string_view names[] = {"active", "not_activated", "needs_hub_client", "unknown"};
};

template <>
struct Record<host::LicenseFile> {
  static constexpr std::string_view name = "LicenseFile";
  static const Members<host::LicenseFile>& members();
};
template <>
struct Record<host::CheckedLicense> {
  static constexpr std::string_view name = "CheckedLicense";
  static const Members<host::CheckedLicense>& members();
};
template <>
struct Record<host::UnityLicenseSnapshot> {
  static constexpr std::string_view name = "UnityLicenseSnapshot";
  static const Members<host::UnityLicenseSnapshot>& members();
};

}  // namespace qor::codec
