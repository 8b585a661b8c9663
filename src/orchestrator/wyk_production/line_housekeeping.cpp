#include "orchestrator/wyk_production/line_housekeeping.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "orchestrator/directory_tree.h"
#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_store.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

// A settings file is a few bytes; anything much larger is not ours.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::size_t kRecordDigestDigits = 16;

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

AppErrorV1 delete_error(const support::BeneathError& error) { return delete_failed_error(io_error_from(error)); }
AppErrorV1 store_error(const support::BeneathError& error) { return production_store_failed_io(io_error_from(error)); }

// Removes the line's work project, `projects/<runId>` below the data folder.
// A link in its place goes itself (what it points to is not the line's to
// remove), and a link at `projects` refuses the removal with ELOOP.
std::expected<void, AppErrorV1> remove_line_project(const support::BeneathDir& data, std::string_view run_id) {
  auto projects = data.open_folder("projects");
  if (!projects) {
    if (projects.error().error_number == ENOENT) return {};
    return std::unexpected(delete_error(projects.error()));
  }
  if (auto removed = remove_directory_tree(*projects, run_id); !removed) {
    return std::unexpected(delete_failed_error(removed.error()));
  }
  return {};
}

// Removes the line's records below `records` (opened below the data folder,
// so a link at `records` is refused and nothing it points at is listed). An
// entry that is a link to a regular file is removed as a name.
std::expected<void, AppErrorV1> remove_line_records(const support::BeneathDir& data, std::string_view run_id) {
  auto records = data.open_folder("records");
  if (!records) {
    if (records.error().error_number == ENOENT || records.error().error_number == ENOTDIR) return {};
    return std::unexpected(delete_error(records.error()));
  }
  auto entries = records->list();
  if (!entries) return {};  // nothing to go through
  for (const support::BeneathEntry& entry : *entries) {
    if (!support::is_valid_utf8(entry.name) || !is_record_of_line(entry.name, run_id)) continue;
    if (entry.type == support::BeneathEntryType::link) {
      // Only read: whether the link names a regular file.
      auto target = records->entry_status(entry.name, true);
      if (!target || !S_ISREG(target->st_mode)) continue;
    } else if (entry.type != support::BeneathEntryType::regular) {
      continue;
    }
    if (auto removed = records->remove_entry(entry.name); !removed) {
      return std::unexpected(delete_error(removed.error()));
    }
  }
  return {};
}

}  // namespace

std::uint64_t read_line_capacity(const support::RootName& data_folder) {
  auto data = support::BeneathDir::open_root(data_folder);
  if (!data) return 1;
  auto bytes = support::read_untrusted_beneath(*data, "settings.json", kMaxSettingsBytes);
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
  return write_store_document(service.data_root(), "settings.json", support::json::write_pretty(setting));
}

std::expected<void, AppErrorV1> delete_line(WykProductionService& service, std::string_view run_id) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  if (service.port().is_project_open(line->project_root)) {
    return std::unexpected(production_error("project_open", "Close Unity for this line, then delete it."));
  }
  // Every removal goes below the opened data folder, name by name: a link
  // at `projects`, `releases`, `records` or `runs` is refused (ELOOP) and
  // nothing it points at is touched.
  auto data = service.open_data_folder();
  if (!data) return std::unexpected(store_error(data.error()));
  if (auto removed = remove_line_project(*data, run_id); !removed) return removed;
  const std::string release = "releases/" + std::string(run_id) + ".json";
  if (auto removed = data->remove_entry(release); !removed) return std::unexpected(store_error(removed.error()));
  if (auto removed = remove_line_records(*data, run_id); !removed) return removed;
  if (auto removed = data->remove_entry("runs/" + std::string(run_id) + ".json"); !removed) {
    return std::unexpected(store_error(removed.error()));
  }
  service.durations.lock()->reset();
  return {};
}

}  // namespace qor::orchestrator
