/*
 * Turns the installation's state records into JSON. The marker and the snapshot are built as a
 * JSON value first, whereas the active and pending texts are appended piece by piece to one
 * string, so there the order of the calls is the order of the keys.
 */
#include "distribution/documents.h"

namespace qor::dist {
namespace {

namespace json = support::json;

// The caller writes the braces. The first member of an object must pass `first`, or the text would
// begin with "{,".
void member(std::string& out, std::string_view key, std::string_view text, bool first = false) {
  if (!first) out += ',';
  json::write_string(key, out);
  out += ':';
  json::write_string(text, out);
}

// An empty optional becomes a JSON null, so its key stays in the snapshot.
json::Value optional_text(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

Marker new_marker() { return Marker{std::string(kSchemaVersion), std::string(kProduct)}; }

std::string write_marker_text(const Marker& marker) {
  json::Value v = json::Value::object();
  v["schemaVersion"] = marker.schema_version;
  v["product"] = marker.product;
  return json::write_compact(v);
}

std::string write_active_text(const Active& active) {
  std::string out = "{";
  member(out, "schemaVersion", active.schema_version, true);
  member(out, "hostManifest", active.host_manifest);
  member(out, "wykManifest", active.wyk_manifest);
  out += '}';
  return out;
}

std::string write_pending_text(const Pending& pending) {
  std::string out = "{";
  member(out, "schemaVersion", pending.schema_version, true);
  member(out, "manifest", pending.manifest);
  member(out, "state", pending.state);
  // Written by hand because member() would quote the boolean; this piece also closes the object.
  out += pending.requested ? ",\"requested\":true}" : ",\"requested\":false}";
  return out;
}

json::Value snapshot_value(const Snapshot& s) {
  json::Value v = json::Value::object();
  v["schemaVersion"] = std::string(kSchemaVersion);
  v["hostVersion"] = s.host_version;
  v["wykVersion"] = s.wyk_version;
  v["runtimeVersion"] = s.runtime_version;
  v["pending"] = optional_text(s.pending);
  v["targetWykVersion"] = optional_text(s.target_wyk_version);
  v["rollbackAvailable"] = s.rollback_available;
  v["pendingManifestId"] = optional_text(s.pending_manifest_id);
  return v;
}

}  // namespace qor::dist
