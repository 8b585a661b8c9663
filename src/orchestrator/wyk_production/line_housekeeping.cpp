#include "orchestrator/wyk_production/line_housekeeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "orchestrator/directory_tree.h"
#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_store.h"
#include "support/beneath_root.h"
#include "support/json/json.h"
#include "support/untrusted_file.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

// A settings file is a few bytes; anything much larger is not ours.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::size_t kRecordDigestDigits = 16;

AppErrorV1 housekeeping_store_error(const char* operation, const fs::path& path, int error_number) {
  return production_store_failed_io(io_error_from_errno(operation, path, error_number));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True for "<runId>-<16 lowercase hex digits>.json", the name of a line's
// assembled copy; a longer run id that merely starts with `run_id` never is.
bool is_record_of_line(std::string_view name, std::string_view run_id) {
  if (!name.starts_with(run_id)) return false;
  std::string_view rest = name.substr(run_id.size());
  if (!rest.starts_with('-') || !rest.ends_with(".json")) return false;
  rest = rest.substr(1, rest.size() - 1 - 5);
  return rest.size() == kRecordDigestDigits && std::ranges::all_of(rest, is_lower_hex);
}

// Removes the file at `path`; a missing one is no failure.
std::expected<void, int> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

// Removes the line's work project. A link in its place goes itself: what it
// points to is not the line's to remove.
std::expected<void, AppErrorV1> remove_line_project(const fs::path& root) {
  struct stat entry {};
  if (::lstat(root.c_str(), &entry) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(delete_failed_error(io_error_from_errno("examine", root, errno)));
  }
  if (!S_ISDIR(entry.st_mode)) {
    if (auto removed = remove_if_present(root); !removed) {
      return std::unexpected(delete_failed_error(io_error_from_errno("remove", root, removed.error())));
    }
    return {};
  }
  if (auto removed = remove_directory_tree(root); !removed) return std::unexpected(delete_failed_error(removed.error()));
  return {};
}

std::expected<void, AppErrorV1> remove_line_records(const fs::path& records, std::string_view run_id) {
  auto entries = list_folder_entries(records);
  if (!entries) return {};  // nothing to go through
  for (const support::BeneathEntry& entry : *entries) {
    if (!support::is_valid_utf8(entry.name) || !is_record_of_line(entry.name, run_id)) continue;
    const fs::path path = records / entry.name;
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
    if (auto removed = remove_if_present(path); !removed) {
      return std::unexpected(delete_failed_error(io_error_from_errno("remove", path, removed.error())));
    }
  }
  return {};
}

}  // namespace

std::uint64_t read_line_capacity(const fs::path& data_folder) {
  auto bytes = support::read_untrusted_file(data_folder / "settings.json", kMaxSettingsBytes);
  if (!bytes) return 1;
  auto value = support::json::parse(*bytes);
  if (!value || !value->is_object()) return 1;
  const auto capacity = value->find("capacity");
  if (capacity == value->end() || !capacity->is_number_integer()) return 1;
  if (capacity->is_number_unsigned()) {
    const auto n = capacity->get<std::uint64_t>();
    return n >= 1 && n <= 3 ? n : 1;
  }
  const auto n = capacity->get<std::int64_t>();
  return n >= 1 && n <= 3 ? static_cast<std::uint64_t>(n) : 1;
}

std::expected<void, AppErrorV1> set_line_capacity(const WykProductionService& service, std::uint64_t capacity) {
  if (capacity < 1 || capacity > 3) {
    return std::unexpected(production_error("params_invalid", "Capacity must be 1, 2 or 3."));
  }
  support::json::Value setting = support::json::Value::object();
  setting["capacity"] = capacity;
  return write_store_document(service.data_folder(), "settings.json", support::json::write_pretty(setting));
}

std::expected<void, AppErrorV1> delete_line(WykProductionService& service, std::string_view run_id) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  if (service.port().is_project_open(line->project_root)) {
    return std::unexpected(production_error("project_open", "Close Unity for this line, then delete it."));
  }
  if (auto removed = remove_line_project(line->project_root); !removed) return removed;
  const fs::path release = service.data_folder() / "releases" / (std::string(run_id) + ".json");
  if (auto removed = remove_if_present(release); !removed) {
    return std::unexpected(housekeeping_store_error("remove", release, removed.error()));
  }
  if (auto removed = remove_line_records(service.data_folder() / "records", run_id); !removed) return removed;
  auto document = line_record_path(service, run_id);
  if (!document) return std::unexpected(document.error());
  if (::unlink(document->c_str()) != 0) {
    return std::unexpected(housekeeping_store_error("remove", *document, errno));
  }
  service.durations.lock()->reset();
  return {};
}

}  // namespace qor::orchestrator
