/*
 * Keeps one JSON file per record in a folder and turns the failures of the file layer into store
 * errors. Both kinds of build record pass through the same three routines: publish_record_text
 * writes, read_record_text loads and list_record_ids names what is there. The public functions
 * check ids and versions first, because the shared routines build file names from the id as given.
 * No state is held between calls, so what one call finds may have changed by the next.
 */
#include "orchestrator/production_docs/build_record_store.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;
using support::json::Value;
using Kind = BuildRecordStoreError::Kind;

namespace {

// Refusals decided here have no system cause, so their error number is 0.
BuildRecordStoreError error_of(Kind kind, std::string message) { return {kind, 0, std::move(message)}; }

BuildRecordStoreError invalid_id() { return error_of(Kind::invalid_input, "invalid build record id"); }

// Keeps the errno and message and maps only the kind. Kinds without a match of their own end up as
// io.
BuildRecordStoreError store_error_of(const IoError& e) {
  switch (e.kind) {
    case IoErrorKind::invalid_input: return {Kind::invalid_input, e.error_number, e.message};
    case IoErrorKind::invalid_data: return {Kind::invalid_data, e.error_number, e.message};
    case IoErrorKind::not_found: return {Kind::not_found, e.error_number, e.message};
    case IoErrorKind::already_exists: return {Kind::already_exists, e.error_number, e.message};
    case IoErrorKind::other: break;
  }
  return {Kind::io, e.error_number, e.message};
}

// Only ENOENT gets a kind of its own. A taken name (EEXIST) becomes other and then io in
// store_error_of, so callers recognise it by the error number.
IoError io_error_of(const support::BeneathError& e) {
  return IoError{e.error_number == ENOENT ? IoErrorKind::not_found : IoErrorKind::other, e.error_number, e.message};
}

std::expected<void, support::BeneathError> write_record_bytes(support::BeneathNewFile& file, std::string_view text) {
  return file.write(text);
}

}  // namespace

// The headers' default arguments bind to this one static object, which outlives every call that
// uses it.
const RecordFileSteps& default_record_file_steps() {
  static const RecordFileSteps steps{write_record_bytes};
  return steps;
}

std::expected<fs::path, IoError> publish_record_text(const StoreFolder& folder, std::string_view id,
                                                     std::string_view text, RecordPublish how,
                                                     const RecordFileSteps& steps) {
  auto store = folder.open_or_make();
  if (!store) return std::unexpected(io_error_of(store.error()));
  // A temporary name that is taken belongs to another writer or to a crash:
  // it is not ours to remove, and it is never opened.
  support::BeneathWriteOptions options;
  // With link_new a record already holding the final name makes the publication fail instead of
  // being overwritten.
  options.never_replace = how == RecordPublish::link_new;
  // Id "b-2" gives ".b-2.tmp" here and "b-2.json" below. The ending keeps a leftover temporary
  // file out of list_record_ids.
  options.temporary_name = "." + std::string(id) + ".tmp";
  const std::string name = std::string(id) + ".json";
  auto file = store->create_file(name, options);
  if (!file) return std::unexpected(io_error_of(file.error()));
  // The encoders end without a newline, so the line feed is added here, in a copy, and the step
  // writes everything in one go.
  std::string bytes(text);
  bytes += '\n';
  // A failure up to the publication drops the file, which removes its name.
  if (auto written = steps.write(*file, bytes); !written) return std::unexpected(io_error_of(written.error()));
  if (auto published = file->finish(); !published) return std::unexpected(io_error_of(published.error()));
  return folder.path() / name;
}

std::expected<std::string, IoError> read_record_text(const StoreFolder& folder, std::string_view name) {
  // Records are small documents; a link, a FIFO or a runaway file in the
  // store's folder is refused rather than followed, waited on or loaded.
  constexpr std::size_t kMaxRecordBytes = 64u << 20;
  // This path only serves the error messages; the read itself goes by name beneath the opened
  // folder.
  const fs::path file = folder.path() / name;
  auto store = folder.open();
  if (!store) return std::unexpected(io_error_from_errno("read", file, store.error().error_number));
  auto bytes = support::read_untrusted_beneath(*store, name, kMaxRecordBytes);
  if (!bytes) return std::unexpected(io_error_from_errno("read", file, bytes.error().error_number));
  return std::move(*bytes);
}

std::expected<std::vector<std::string>, IoError> list_record_ids(const StoreFolder& folder) {
  auto store = folder.open();
  if (!store) {
    // A folder that is missing, or is no folder, holds no records.
    const int e = store.error().error_number;
    // Only these two errors mean an empty store. Others, such as a refused permission, are
    // returned so that a store that cannot be opened is not taken for an empty one.
    if (e == ENOENT || e == ENOTDIR) return std::vector<std::string>();
    return std::unexpected(io_error_from_errno("list", folder.path(), e));
  }
  auto entries = store->list();
  if (!entries) return std::unexpected(io_error_from_errno("list", folder.path(), entries.error().error_number));
  std::vector<std::string> ids;
  for (const support::BeneathEntry& entry : *entries) {
    const std::string& name = entry.name;
    // This test also proves the name is not empty, which front() on the next line needs.
    if (!name.ends_with(".json")) continue;
    if (name != ".json" && name.front() == '.') continue;
    // Cuts the five bytes of ".json": "a-1.json" becomes "a-1", and ".json" becomes the empty id.
    ids.push_back(name.substr(0, name.size() - 5));
  }
  // The order is by bytes, not by number: "a-10" comes before "a-2", and "B" before "a".
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool is_build_record_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Neither a dot nor a slash passes, so an id with its ending is always a single name inside the
  // folder. The ranges are spelt out so that the locale has no say.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

BuildRecordResult<fs::path> write_build_record_v01(const StoreFolder& folder, const BuildRecordV01& record,
                                                   const RecordFileSteps& steps) {
  // Both checks come before publish_record_text, so a refused record does not even create the
  // folder.
  if (record.schema_version != "0.1") return std::unexpected(error_of(Kind::invalid_input, "unsupported build record version"));
  if (!is_build_record_id(record.record_id)) return std::unexpected(invalid_id());
  // There is no lookup beforehand: a repeated id is found by the link itself and comes back as io
  // with EEXIST, unlike the already_exists of publish_build_record.
  auto stored = publish_record_text(folder, record.record_id, encode_build_record_v01(record), RecordPublish::link_new, steps);
  if (!stored) return std::unexpected(store_error_of(stored.error()));
  return std::move(*stored);
}

BuildRecordResult<BuildRecordV01> read_build_record_v01(const StoreFolder& folder, std::string_view record_id) {
  if (!is_build_record_id(record_id)) return std::unexpected(invalid_id());
  auto text = read_record_text(folder, std::string(record_id) + ".json");
  if (!text) return std::unexpected(store_error_of(text.error()));
  auto record = decode_build_record_v01(*text);
  if (!record) return std::unexpected(error_of(Kind::invalid_data, record.error().message));
  return std::move(*record);
}

BuildRecordResult<fs::path> publish_build_record(const StoreFolder& folder, std::string_view build_id,
                                                 const Value& document, const RecordFileSteps& steps) {
  // The key is looked up only once it is known to exist, so the const lookup never meets a missing
  // key. A null pointer stands for "no object or no version".
  const Value* version = document.is_object() && document.contains("schemaVersion") ? &document["schemaVersion"] : nullptr;
  if (version == nullptr || !version->is_string() || version->get_ref<const std::string&>() != "0.3") {
    return std::unexpected(error_of(Kind::invalid_input, "unsupported build record schema version"));
  }
  // The version check has already proved that the document is an object. The id in the document
  // must equal the one that names the file, or the two would disagree for good.
  const Value* id = document.contains("buildId") ? &document["buildId"] : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != build_id) {
    return std::unexpected(error_of(Kind::invalid_input, "buildId mismatch between identity and document"));
  }
  // This lookup also applies the id rule, so a malformed id is refused before anything is written.
  // An existing file that cannot be read or parsed stops the publish with its own error.
  auto existing = find_build_record(folder, build_id);
  if (!existing) return std::unexpected(existing.error());
  if (existing->has_value()) {
    return std::unexpected(error_of(Kind::already_exists, "build record already exists; history is immutable"));
  }
  // Another writer may take the name after the lookup. link_new still refuses to replace it, and
  // that late collision is reported as io with EEXIST.
  auto stored = publish_record_text(folder, build_id, support::json::write_pretty(document), RecordPublish::link_new, steps);
  if (!stored) return std::unexpected(store_error_of(stored.error()));
  return std::move(*stored);
}

BuildRecordResult<std::optional<Value>> find_build_record(const StoreFolder& folder, std::string_view build_id) {
  if (!is_build_record_id(build_id)) return std::unexpected(invalid_id());
  auto text = read_record_text(folder, std::string(build_id) + ".json");
  if (!text) {
    // Absence is an answer here, not a failure: callers get an empty optional, while unreadable or
    // malformed files stay errors.
    if (text.error().kind == IoErrorKind::not_found) return std::optional<Value>();
    return std::unexpected(store_error_of(text.error()));
  }
  auto document = support::json::parse(*text);
  if (!document) return std::unexpected(error_of(Kind::invalid_data, document.error().message));
  return std::optional<Value>(std::move(*document));
}

BuildRecordResult<std::vector<Value>> list_build_records(const StoreFolder& folder) {
  auto ids = list_record_ids(folder);
  if (!ids) return std::unexpected(store_error_of(ids.error()));
  std::vector<Value> documents;
  for (const std::string& id : *ids) {
    auto found = find_build_record(folder, id);
    // One bad record fails the whole listing, so a caller never takes a partial history for the
    // full one.
    if (!found) return std::unexpected(found.error());
    // A file removed between the listing and this read is passed over.
    if (found->has_value()) documents.push_back(std::move(**found));
  }
  return documents;
}

}  // namespace qor::orchestrator
