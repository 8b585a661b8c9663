#pragma once
// The Unity licence snapshot: the probe's observation joined with the stored
// result of the last licence check, judged into a state and the next step
// the desktop shell should offer (environment.unityLicense). Never fails:
// what cannot be observed or read makes the state unknown or the last check
// absent.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "provider-host/faces/services.h"
#include "support/fs/root_name.h"
#include "provider-host/routes/environment/unity_license_probe.h"
#include "provider-host/routes/environment/unity_license_records.h"

namespace qor::host {

// The largest "last-check.json" that is read.
inline constexpr std::uintmax_t MAX_STORED_CHECK_BYTES = 4096;

// The state by the first row that applies (unknown, likely_active from the
// classic or legacy file, not_found, needs_hub_client or likely_active from
// the MSIX file and the client, unknown), and the next action, which for
// likely_active follows a fresh last check (every present file's time not
// later than its checkedAt). `last_check` is reported fresh or not.
UnityLicenseSnapshot build_unity_license_snapshot(const LicenseObservation& observation,
                                                  const std::optional<CheckedLicense>& last_check);

// True when the check ran on 2022.3.22f1 or 2022.3.22f1c1 and its checkedAt
// reads as a time.
bool is_usable_checked_license(const CheckedLicense& checked);

// The licence folder's name below the --database file's folder.
inline constexpr std::string_view LICENSE_FOLDER_NAME = "unity-license";

// The usable check stored in unity-license/last-check.json below
// `data_folder`, or none when it is missing, linked (or a link is on the
// way), not a regular file (a FIFO is never waited on), over
// 4,096 bytes, unreadable, malformed or not usable.
std::optional<CheckedLicense> read_last_check(const support::RootName& data_folder);

// The snapshot of the context's probe and stored check.
UnityLicenseSnapshot read_unity_license_snapshot(const UnityLicenseContext& context);

}  // namespace qor::host
