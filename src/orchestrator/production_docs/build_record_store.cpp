#include "orchestrator/production_docs/build_record_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/atomic_file.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;
using support::json::Value;
using Kind = BuildRecordStoreError::Kind;

namespace {

BuildRecordStoreError error_of(Kind kind, std::string message) { return {kind, 0, std::move(message)}; }

BuildRecordStoreError io_error(const support::AtomicWriteError& e) { return {Kind::io, e.error_number, e.message}; }

BuildRecordStoreError invalid_id() { return error_of(Kind::invalid_input, "invalid build record id"); }

// Steps shared by both stores: exclusive temporary file, text and a line
// feed, flush, link under the final name, remove the temporary name.
BuildRecordResult<fs::path> store_text(const fs::path& folder, std::string_view id, const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(BuildRecordStoreError{Kind::io, ec.value(), "create " + folder.string() + ": " + ec.message()});
  const fs::path final_path = folder / (std::string(id) + ".json");
  const fs::path temporary = folder / ("." + std::string(id) + ".tmp");
  auto file = support::NewFile::create(temporary);
  if (!file) return std::unexpected(io_error(file.error()));
  if (auto written = file->write(text + "\n"); !written) return std::unexpected(io_error(written.error()));
  if (auto closed = file->sync_and_close(); !closed) return std::unexpected(io_error(closed.error()));
  if (auto linked = support::link_new_name(temporary, final_path); !linked) {
    fs::remove(temporary, ec);
    return std::unexpected(io_error(linked.error()));
  }
  if (!fs::remove(temporary, ec) || ec) {
    const int code = ec ? ec.value() : ENOENT;
    return std::unexpected(BuildRecordStoreError{Kind::io, code, "remove " + temporary.string() + ": " + std::strerror(code)});
  }
  return final_path;
}

// The whole file; not_found when it does not exist.
BuildRecordResult<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int code = errno;
    return std::unexpected(BuildRecordStoreError{code == ENOENT ? Kind::not_found : Kind::io, code,
                                                 "read " + file.string() + ": " + std::strerror(code)});
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(BuildRecordStoreError{Kind::io, EIO, "read " + file.string() + ": " + std::strerror(EIO)});
  return bytes.str();
}

}  // namespace

bool is_build_record_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

BuildRecordResult<fs::path> write_build_record_v01(const fs::path& folder, const BuildRecordV01& record) {
  if (record.schema_version != "0.1") return std::unexpected(error_of(Kind::invalid_input, "unsupported build record version"));
  if (!is_build_record_id(record.record_id)) return std::unexpected(invalid_id());
  return store_text(folder, record.record_id, encode_build_record_v01(record));
}

BuildRecordResult<BuildRecordV01> read_build_record_v01(const fs::path& folder, std::string_view record_id) {
  if (!is_build_record_id(record_id)) return std::unexpected(invalid_id());
  auto text = read_text(folder / (std::string(record_id) + ".json"));
  if (!text) return std::unexpected(text.error());
  auto record = decode_build_record_v01(*text);
  if (!record) return std::unexpected(error_of(Kind::invalid_data, record.error().message));
  return std::move(*record);
}

BuildRecordResult<fs::path> publish_build_record(const fs::path& folder, std::string_view build_id,
                                                 const Value& document) {
  const Value* version = document.is_object() && document.contains("schemaVersion") ? &document["schemaVersion"] : nullptr;
  if (version == nullptr || !version->is_string() || version->get_ref<const std::string&>() != "0.3") {
    return std::unexpected(error_of(Kind::invalid_input, "unsupported build record schema version"));
  }
  const Value* id = document.contains("buildId") ? &document["buildId"] : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != build_id) {
    return std::unexpected(error_of(Kind::invalid_input, "buildId mismatch between identity and document"));
  }
  auto existing = find_build_record(folder, build_id);
  if (!existing) return std::unexpected(existing.error());
  if (existing->has_value()) {
    return std::unexpected(error_of(Kind::already_exists, "build record already exists; history is immutable"));
  }
  return store_text(folder, build_id, support::json::write_pretty(document));
}

BuildRecordResult<std::optional<Value>> find_build_record(const fs::path& folder, std::string_view build_id) {
  if (!is_build_record_id(build_id)) return std::unexpected(invalid_id());
  auto text = read_text(folder / (std::string(build_id) + ".json"));
  if (!text) {
    if (text.error().kind == Kind::not_found) return std::optional<Value>();
    return std::unexpected(text.error());
  }
  auto document = support::json::parse(*text);
  if (!document) return std::unexpected(error_of(Kind::invalid_data, document.error().message));
  return std::optional<Value>(std::move(*document));
}

BuildRecordResult<std::vector<Value>> list_build_records(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::vector<Value>();
  std::vector<std::string> ids;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    if (name != ".json" && name.front() == '.') continue;
    ids.push_back(name.substr(0, name.size() - 5));
  }
  if (ec) return std::unexpected(BuildRecordStoreError{Kind::io, ec.value(), "list " + folder.string() + ": " + ec.message()});
  std::sort(ids.begin(), ids.end());
  std::vector<Value> documents;
  for (const std::string& id : ids) {
    auto found = find_build_record(folder, id);
    if (!found) return std::unexpected(found.error());
    if (found->has_value()) documents.push_back(std::move(**found));
  }
  return documents;
}

}  // namespace qor::orchestrator
