/*
 * Reads the list of registered projects from the Creator Companion's database while holding the
 * mutex named after that file. The name is derived from the path and checked, the mutex is taken,
 * and only then is the file read, parsed and reduced to path and name pairs. Failures at each
 * stage go through load_error, so they all carry the same step text.
 */
#include "project-manager/manager_registry.h"

#include <cerrno>

#include "orchestrator/environment/file_text.h"
#include "platform/file_lock.h"
#include "project-manager/litedb_reader.h"
#include "support/digest.h"
#include "support/path_rules.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::pm {

namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";

vpm::VpmError load_error(std::string_view error) { return vpm::vpm_project_load_error(MANAGER_REGISTRY_STEP, error); }

bool allowed_in_mutex_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

// The digest must match the one other holders compute, or the two sides would lock different
// mutexes. Ill-formed bytes are replaced before lower-casing because case mapping works on
// characters. Paths that differ only in case share a name.
std::string manager_registry_mutex_name(std::string_view registry_file_text) {
  const std::string lowered = support::to_lowercase(support::to_utf8_lossy(registry_file_text));
  return std::string(kGlobalPrefix) + support::sha1_hex(lowered) + ".Mutex";
}

// The prefix is checked first, so a name without it gets the prefix error even if it also holds a
// forbidden character. A second backslash after the prefix is rejected.
std::expected<void, std::string> check_registry_mutex_name(std::string_view name) {
  if (!name.starts_with(kGlobalPrefix)) return std::unexpected(std::string("Global Mutex is only supported"));
  for (const char c : name.substr(kGlobalPrefix.size()))
    if (!allowed_in_mutex_name(c)) return std::unexpected(std::string("Invalid character in mutex name"));
  return {};
}

std::expected<std::vector<ManagerProjectEntry>, vpm::VpmError> read_manager_project_registry(
    const std::filesystem::path& folder, const ManagerRegistryOptions& options) {
  const std::filesystem::path file = folder / MANAGER_REGISTRY_FILE;
  const std::string name = manager_registry_mutex_name(file.string());
  if (auto checked = check_registry_mutex_name(name); !checked) return std::unexpected(load_error(checked.error()));

  // The mutex lives until the function returns, so it covers the read and the parsing and is
  // released on every path out. It is taken before the file is looked at, so even a missing
  // registry can end in the timeout error.
  auto mutex = platform::NamedMutex::acquire(name, options.mutex_wait, options.mutex_folder);
  if (!mutex)
    return std::unexpected(load_error(mutex.error().kind == platform::NamedMutexError::Kind::timed_out
                                          ? std::string(MANAGER_REGISTRY_MUTEX_TIMEOUT)
                                          : mutex.error().message));

  std::vector<ManagerProjectEntry> entries;
  auto bytes = orchestrator::read_file_bytes(file.string());
  if (!bytes) {
    // Absence covers a missing file, a missing folder and a parent that is no folder; other
    // errors, such as a link loop, are reported.
    if (bytes.error() == ENOENT || bytes.error() == ENOTDIR) return entries;
    return std::unexpected(load_error(platform::os_error_text(bytes.error())));
  }
  // LiteDB starts a fresh database in an empty file: no collections yet.
  if (bytes->empty()) return entries;
  // The in-memory "Path" index the registry's own readers ensure changes no
  // stored byte and no answer here, so there is nothing to build.
  auto database = litedb::LiteDbFile::parse(std::move(*bytes));
  if (!database) return std::unexpected(load_error(database.error()));
  auto documents = database->documents(MANAGER_REGISTRY_COLLECTION);
  if (!documents) return std::unexpected(load_error(documents.error()));
  for (const auto& document : *documents) {
    const auto* path = document.find("Path");
    // A document without a string "Path" is left out without an error, so one odd entry does not
    // hide the other projects.
    if (!path || path->type != litedb::BsonValue::Type::string) continue;
    // The path keeps its trailing separator but the name does not: "D:\Work\Beta\" gives "Beta",
    // and "/" gives an empty name.
    entries.push_back({path->bytes, std::string(support::last_path_component(path->bytes))});
  }
  return entries;
}

}  // namespace qor::pm
