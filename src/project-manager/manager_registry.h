#pragma once
// The Creator Companion's project registry: the LiteDB file "vcc.liteDb" in
// its application folder, whose collection "projects" holds one document per
// registered Unity project. Read only, under the system-wide mutex the
// Creator Companion itself takes for that file, since it may be writing it.
//
// The read runs on the calling thread and blocks it while it waits for the
// mutex (bounded, see ManagerRegistryOptions) and reads the file. Nothing is
// kept between calls; concurrent calls queue on the mutex.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_mutex.h"
#include "project-manager/vpm/vpm_errors.h"

namespace qor::pm {

inline constexpr std::string_view MANAGER_REGISTRY_FILE = "vcc.liteDb";
inline constexpr std::string_view MANAGER_REGISTRY_COLLECTION = "projects";
// The step every failure's reason starts with.
inline constexpr std::string_view MANAGER_REGISTRY_STEP = "opening the manager project registry";
inline constexpr std::string_view MANAGER_REGISTRY_MUTEX_TIMEOUT = "timed out waiting for the manager registry mutex";

// One registered project.
struct ManagerProjectEntry {
  std::string path;  // exactly as stored
  std::string name;  // its last component (either separator); empty when it has none
  friend bool operator==(const ManagerProjectEntry&, const ManagerProjectEntry&) = default;
};

struct ManagerRegistryOptions {
  platform::NamedMutexFolder mutex_folder = platform::default_named_mutex_folder();
  // How long a holder may keep the mutex before the read gives up.
  std::chrono::milliseconds mutex_wait{std::chrono::seconds(30)};
};

// "Global\" + SHA-1 (40 lower-case hexadecimal digits) of the registry file's
// path text lower-cased with full Unicode case mapping, as UTF-8, + ".Mutex".
// Ill-formed UTF-8 in the text is replaced first. Pure.
std::string manager_registry_mutex_name(std::string_view registry_file_text);

// Whether a mutex name is one the registry may use: "Global\" followed only
// by ASCII letters, digits, "-", "." and "_". The error is the text the
// operation reports ("Global Mutex is only supported", "Invalid character in
// mutex name").
std::expected<void, std::string> check_registry_mutex_name(std::string_view name);

// The projects of `folder`/vcc.liteDb in the collection's order, documents
// whose "Path" is not a string skipped. No file, or an empty one (a database
// LiteDB has not written yet), gives an empty list. Every
// other failure (mutex name, mutex wait, read, not a LiteDB v5 file, broken
// structure) is qor.vpm.project_load_failed with the reason
// "opening the manager project registry: <error>".
std::expected<std::vector<ManagerProjectEntry>, vpm::VpmError> read_manager_project_registry(
    const std::filesystem::path& folder, const ManagerRegistryOptions& options = {});

}  // namespace qor::pm
