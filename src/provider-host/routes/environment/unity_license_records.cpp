/*
 * Maps the three licence structs to their JSON keys and wraps the codec calls that write them and
 * read a stored check back. Keys are written in table order, so renaming or reordering an entry
 * changes the snapshot reply or the stored text. The tables are function-local statics, built on
 * first use, so the returned references stay valid.
 */
#include "provider-host/routes/environment/unity_license_records.h"

namespace qor::codec {

using host::CheckedLicense;
using host::LicenseFile;
using host::UnityLicenseSnapshot;

const Members<LicenseFile>& Record<LicenseFile>::members() {
  // An undetermined file keeps its key and is written as "present":null, which readers must tell
  // apart from false.
  static const auto m = codec::members<LicenseFile>(required("kind", &LicenseFile::kind),
                                                    optional("present", &LicenseFile::present),
                                                    optional("modifiedAt", &LicenseFile::modified_at));
  return m;
}

const Members<CheckedLicense>& Record<CheckedLicense>::members() {
  static const auto m = codec::members<CheckedLicense>(required("state", &CheckedLicense::state),
                                                       required("editorVersion", &CheckedLicense::editor_version),
                                                       required("checkedAt", &CheckedLicense::checked_at));
  return m;
}

const Members<UnityLicenseSnapshot>& Record<UnityLicenseSnapshot>::members() {
  using S = UnityLicenseSnapshot;
  static const auto m = codec::members<S>(
      required("schemaVersion", &S::schema_version), required("files", &S::files),
      required("hubType", &S::hub_type), optional("hubRunning", &S::hub_running),
      optional("licensingClientRunning", &S::licensing_client_running),
      optional("hubCliPresent", &S::hub_cli_present), optional("lastCheck", &S::last_check),
      required("state", &S::state), required("nextAction", &S::next_action));
  return m;
}

}  // namespace qor::codec

namespace qor::host {

support::json::Value serialize_unity_license_snapshot(const UnityLicenseSnapshot& snapshot) {
  return codec::encode(snapshot);
}

support::json::Value serialize_checked_license(const CheckedLicense& checked) { return codec::encode(checked); }

std::string write_checked_license_json(const CheckedLicense& checked) {
  std::string out;
  // A not_activated result for 2022.3.22f1 takes 94 bytes, so 128 normally avoids a second
  // allocation.
  out.reserve(128);
  codec::encode_text(checked, out);
  return out;
}

std::expected<CheckedLicense, std::string> parse_checked_license_json(std::string_view bytes) {
  auto checked = codec::decode_text<CheckedLicense>(bytes);
  // Callers get the message text alone; the rest of the codec error is dropped here.
  if (!checked) return std::unexpected(std::move(checked.error().message));
  return std::move(*checked);
}

}  // namespace qor::host
