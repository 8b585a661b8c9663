/*
 * Judges whether Unity looks licensed on this machine and what the user should do next. An
 * observation from the probe gives the state; the stored result of the last check is consulted for
 * the next action alone, and then only when the state is likely_active. A stored check counts
 * while no present licence file has changed since it ran. Reading goes from the stored bytes
 * through parsing and the usability test, and a failure on the way simply leaves the snapshot
 * without a last check.
 */
#include "provider-host/routes/environment/unity_license.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/time.h"
#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"

namespace qor::host {

namespace {

// Positions in LicenseObservation::non_empty; they must agree with the order in which the
// observation is filled.
constexpr std::size_t CLASSIC = 0, MSIX = 1, LEGACY = 2;

HubLicenseState license_state(const LicenseObservation& o) {
  const bool undetermined = std::any_of(o.files.begin(), o.files.end(), [](const LicenseFile& f) { return !f.present; });
  // For the licensing client this asks whether it was observed, not whether it runs: an observed
  // false passes and can still lead to needs_hub_client below.
  if (undetermined || !o.complete || !o.hub_running || !o.licensing_client_running || !o.hub_cli_present) {
    return HubLicenseState::unknown;
  }
  if (o.non_empty[CLASSIC] || o.non_empty[LEGACY]) return HubLicenseState::likely_active;
  // Every present holds a value here, since an undetermined file has already returned unknown.
  if (std::none_of(o.files.begin(), o.files.end(), [](const LicenseFile& f) { return *f.present; })) {
    return HubLicenseState::not_found;
  }
  if (o.non_empty[MSIX]) {
    return *o.licensing_client_running ? HubLicenseState::likely_active : HubLicenseState::needs_hub_client;
  }
  // Reached when at least one file exists but none of the three non_empty flags is set.
  return HubLicenseState::unknown;
}

// Compares in milliseconds and accepts equal times: with a check at 5000, a file modified at 5000
// is fresh and one at 5001 is not. Absent files are skipped, so with no file present the answer is
// true even if checked_at cannot be read.
bool is_fresh(const LicenseObservation& o, const CheckedLicense& check) {
  const auto checked = support::parse_utc_timestamp_millis(check.checked_at);
  for (const auto& file : o.files) {
    if (file.present != true) continue;
    if (!checked || !file.modified_at) return false;
    const auto modified = support::parse_utc_timestamp_millis(*file.modified_at);
    if (!modified || *modified > *checked) return false;
  }
  return true;
}

NextAction next_action(HubLicenseState state, const LicenseObservation& o,
                       const std::optional<CheckedLicense>& last_check) {
  switch (state) {
    case HubLicenseState::needs_hub_client: return NextAction::start_hub;
    case HubLicenseState::not_found: return NextAction::sign_in_and_activate;
    case HubLicenseState::unknown: return NextAction::run_check;
    case HubLicenseState::likely_active: break;
  }
  // likely_active is judged from files alone, so it takes a fresh check that ended active to reach
  // NextAction::none.
  if (!last_check || !is_fresh(o, *last_check)) return NextAction::run_check;
  switch (last_check->state) {
    case UnityLicenseState::active: return NextAction::none;
    case UnityLicenseState::not_activated: return NextAction::sign_in_and_activate;
    case UnityLicenseState::needs_hub_client:
    case UnityLicenseState::unknown: break;
  }
  return NextAction::run_check;
}

}  // namespace

UnityLicenseSnapshot build_unity_license_snapshot(const LicenseObservation& observation,
                                                  const std::optional<CheckedLicense>& last_check) {
  UnityLicenseSnapshot s;
  s.files = observation.files;
  s.hub_type = observation.hub_type;
  s.hub_running = observation.hub_running;
  s.licensing_client_running = observation.licensing_client_running;
  s.hub_cli_present = observation.hub_cli_present;
  s.last_check = last_check;
  s.state = license_state(observation);
  s.next_action = next_action(s.state, observation, last_check);
  return s;
}

bool is_usable_checked_license(const CheckedLicense& checked) {
  return (checked.editor_version == "2022.3.22f1" || checked.editor_version == "2022.3.22f1c1") &&
         support::parse_utc_timestamp_millis(checked.checked_at).has_value();
}

std::optional<CheckedLicense> read_last_check(const support::RootName& data_folder) {
  // Non-blocking and regular files only: a FIFO at the name never holds the
  // snapshot, and a link there (or at the licence folder) is not followed.
  auto data = support::BeneathDir::open_root(data_folder);
  if (!data) return std::nullopt;
  const auto bytes = support::read_untrusted_beneath(*data, std::string(LICENSE_FOLDER_NAME) + "/last-check.json",
                                                     MAX_STORED_CHECK_BYTES);
  if (!bytes) return std::nullopt;
  auto checked = parse_checked_license_json(*bytes);
  if (!checked || !is_usable_checked_license(*checked)) return std::nullopt;
  return std::move(*checked);
}

UnityLicenseSnapshot read_unity_license_snapshot(const UnityLicenseContext& context) {
  // The probe is dereferenced untested and must be set; data_folder may be absent, which gives no
  // last check.
  const LicenseObservation observation = context.probe->observe_license_state();
  return build_unity_license_snapshot(observation, context.data_folder ? read_last_check(*context.data_folder) : std::nullopt);
}

}  // namespace qor::host
