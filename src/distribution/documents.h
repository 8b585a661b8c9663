#pragma once
// The release documents (signed envelope and manifest) and the installation
// state documents, their strict readers and the writers of the stored ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/error.h"
#include "support/json/json.h"

namespace qor::dist {

// Constant texts of the documents.
inline constexpr std::string_view kSchemaVersion = "0.1";
inline constexpr std::string_view kProduct = "QOR";
inline constexpr std::string_view kMarkerFile = "qor-installation.json";
inline constexpr std::string_view kActiveFile = "active.json";
inline constexpr std::string_view kPreviousFile = "previous.json";
inline constexpr std::string_view kPendingFile = "pending.json";

struct SignedManifest {
  std::string schema_version;
  std::string algorithm;
  std::string payload;    // the manifest's JSON text, exactly the signed bytes
  std::string signature;  // 128 hexadecimal digits
};

struct FileObject {
  std::string path;  // release-relative path
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t offset = 0;  // position in the component's pack
};

struct Pack {
  std::uint64_t bytes = 0;
  std::string sha256;
  std::vector<std::string> sources;
};

struct Runtime {
  std::string version;
  Pack archive;
  std::vector<FileObject> files;
};

struct Component {
  std::string version;
  std::string build;
  std::vector<FileObject> files;
  Pack pack;
};

struct Compatibility {
  std::string host;  // range of host versions
  std::string ui_abi;
  std::string react;
  std::string application;
  std::string bridge;
  std::string bdl_write;
  std::vector<std::string> bdl_read;
};

struct Manifest {
  std::string schema_version;
  std::string product;
  std::string platform;
  std::string arch;
  std::string release_version;
  std::string release_url;
  Runtime runtime;
  Component host;
  Component wyk;
  Compatibility compatibility;
};

struct Marker {
  std::string schema_version;
  std::string product;
};

// "active.json" and "previous.json".
struct Active {
  std::string schema_version;
  std::string host_manifest;  // identity of the release whose host and runtime are installed
  std::string wyk_manifest;   // identity of the release whose wyk component is installed
};

struct Pending {
  std::string schema_version;
  std::string manifest;  // identity of the staged release
  std::string state;     // "interrupted" or "staged"
  bool requested = false;
};

// The `snapshot` command's value; never stored.
struct Snapshot {
  std::string host_version;
  std::string wyk_version;
  std::string runtime_version;
  std::optional<std::string> pending;
  std::optional<std::string> target_wyk_version;
  bool rollback_available = false;
  std::optional<std::string> pending_manifest_id;
};

// Strict readers over a document's bytes. Each returns the whole record or a
// sentence naming the fault with its line and column (never a code); values
// are not checked beyond their JSON types.
Result<SignedManifest> parse_signed_manifest(std::string_view bytes);
Result<Manifest> parse_manifest(std::string_view bytes);
Result<Marker> parse_marker(std::string_view bytes);
Result<Active> parse_active(std::string_view bytes);
Result<Pending> parse_pending(std::string_view bytes);

// Compact JSON texts of the stored documents, keys in declaration order.
std::string write_marker_text(const Marker& marker);
std::string write_active_text(const Active& active);
std::string write_pending_text(const Pending& pending);

// The marker of a new installation: {"schemaVersion":"0.1","product":"QOR"}.
Marker new_marker();

// The `snapshot` value: eight keys in order, nulls where nothing is staged.
support::json::Value snapshot_value(const Snapshot& snapshot);

}  // namespace qor::dist
