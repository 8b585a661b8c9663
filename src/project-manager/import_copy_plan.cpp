/*
 * Decides whether a project may be copied to a new folder and describes that copy without writing
 * anything. The checks run in a fixed order and the first failure ends them, with later steps
 * relying on what earlier ones established. Registration and the inside-source test compare paths
 * only in one normalised form, so different spellings or links to the same folder count as equal.
 * File lookups in the source go through one opened folder, which also serves the measuring. The
 * measured size is checked against free space and goes into the digest that a later execution must
 * reproduce.
 */
#include "project-manager/import_copy_plan.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "project-manager/project_tree.h"
#include "support/hex_hash.h"
#include "support/quoted.h"
#include "support/text.h"
#include "support/fs/beneath_root.h"
#include "support/fs/foreign_files.h"
#include "support/fs/real_path.h"

namespace qor::pm {

namespace fs = std::filesystem;

namespace {

class StatvfsFreeSpace final : public FreeSpaceProbe {
 public:
  std::optional<std::uint64_t> available_bytes(const support::RootName& folder) const override {
    // The folder the user names as it stands; its free space through its descriptor.
    auto opened = support::BeneathDir::open_root(folder);
    // A folder that cannot be opened has no answer, which plan_import_copy reports as
    // insufficient_disk_space; a missing target parent therefore passes the target check but ends
    // there.
    if (!opened) return std::nullopt;
    struct statvfs st {};
    if (fstatvfs(opened->fd(), &st) != 0) return std::nullopt;
    // Both factors are widened before multiplying, so the product is formed in 64 bits. For
    // example, 1000 blocks of 4096 bytes give 4,096,000. f_bavail leaves out blocks reserved for
    // privileged users.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  }
};

// A user-named path as it stands, for its comparison form only.
bool metadata_readable(const fs::path& path) {
  const auto st = support::foreign_status(path);
  // Both layers must hold a value: the lookup worked and it found something. Either one missing
  // sends the caller's walk to the parent folder.
  return st && *st;
}

std::optional<std::string> resolve(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  auto resolved = support::real_path(path);
  if (!resolved) return std::nullopt;
  return resolved->string();
}

// Components of a comparison form: a host path splits at "/" only (a
// backslash is an ordinary byte there), any other text at "/" and "\".
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's text, which must outlive the result. "/a//b/" gives "/",
  // "a", "b", and "C:\x/y" gives "C:", "x", "y".
  std::vector<std::string_view> out;
  const bool host = path.starts_with('/');
  // The root counts as a component of its own, so the absolute "/a" never matches the relative
  // "a".
  if (host) out.push_back("/");
  std::size_t start = 0;
  // Runs one step past the last byte, so the end of the text acts as a separator and the final
  // component is not lost.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const bool separator = i == path.size() || path[i] == '/' || (!host && path[i] == '\\');
    if (!separator) continue;
    // Doubled and trailing separators leave nothing between them and add no component.
    if (i > start) out.push_back(path.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// `source` must already be in comparison form; the listed paths are brought into it here.
// Depending on the settings, either single projects are listed or folders whose direct children
// are the projects, and any other value of projects_source lists none.
bool vcc_lists(const orchestrator::VccCapability& vcc, const std::string& source) {
  if (vcc.projects_source == "userProjects") {
    return std::ranges::any_of(vcc.user_projects,
                               [&](const std::string& p) { return normalize_project_path(p) == source; });
  }
  if (vcc.projects_source != "localProjectFolders") return false;
  for (const auto& folder : vcc.local_project_folders) {
    // The manager's project folders: its own, links followed.
    constexpr std::size_t kMaxEntries = 65536;
    auto entries = support::list_foreign_folder(folder, kMaxEntries);
    // A folder that cannot be listed is passed over, so one missing folder does not hide the
    // projects in the others.
    if (!entries) continue;
    for (const auto& entry : *entries) {
      const fs::path at = fs::path(folder) / entry.name;
      // A link is reported as a link whatever it leads to, so it is followed once to see whether a
      // folder lies behind it. A linked project then matches through its resolved path.
      if (entry.type == support::BeneathEntryType::link) {
        const auto followed = support::foreign_status(at);
        if (!followed || !*followed || !S_ISDIR((*followed)->st_mode)) continue;
      } else if (entry.type != support::BeneathEntryType::folder) {
        continue;
      }
      if (normalize_project_path(at.string()) == source) return true;
    }
  }
  return false;
}

}  // namespace

const FreeSpaceProbe& system_free_space() {
  // Built on the first call and shared afterwards. It holds no state, and the reference stays
  // valid for the default arguments that bind to it.
  static const StatvfsFreeSpace probe;
  return probe;
}

bool is_valid_project_name(std::string_view name) {
  if (name.empty() || support::trim_white_space(name) != name) return false;
  if (name == "." || name == "..") return false;
  if (name.starts_with('-')) return false;
  // With both separators banned, and "." and ".." refused above, the name is a single path
  // component and the target lies directly in the chosen parent.
  return name.find_first_of("\"*/:<>?\\|") == std::string_view::npos;
}

std::expected<void, ImportRejected> check_import_target_name(std::string_view name) {
  if (is_valid_project_name(name)) return {};
  return std::unexpected(import_rejected(
      ImportGuard::source_invalid, "target project name is not a valid project name: " + support::quoted(name)));
}

std::vector<std::string> excluded_import_entries() {
  std::vector<std::string> names(std::begin(IMPORT_EXCLUDED_ENTRIES), std::end(IMPORT_EXCLUDED_ENTRIES));
  // Sorts a copy for display. The digest walks the table in its own order, so the table itself
  // must not be reordered.
  std::ranges::sort(names);
  return names;
}

fs::path import_target_path(const ImportCopyRequest& request) {
  // Joining with an absolute right-hand side would discard the parent, so the name must have
  // passed the name check first.
  return request.target_parent.path() / request.target_project_name;
}

std::string normalize_project_path(const std::string& path) {
  std::string text;
  if (auto whole = resolve(path)) {
    text = std::move(*whole);
  } else {
    fs::path ancestor(path);
    std::vector<fs::path> remembered;
    // Climbs until something exists, noting each name passed. If only "/data" exists,
    // "/data/New/Copy" notes "Copy", then "New", and stops at "/data".
    while (!metadata_readable(ancestor)) {
      // Ends the climb where no further parent or name can be taken off, such as at the root;
      // without it the loop could repeat forever.
      if (!ancestor.has_parent_path() || !ancestor.has_filename() || ancestor.parent_path() == ancestor) break;
      remembered.push_back(ancestor.filename());
      ancestor = ancestor.parent_path();
    }
    fs::path rebuilt = resolve(ancestor).value_or(ancestor.string());
    // The names were noted from the innermost outwards, so they are put back in reverse: "/data",
    // then "New", then "Copy".
    for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) rebuilt /= *it;
    text = rebuilt.string();
  }
  if (text.starts_with("\\\\?\\")) text = support::strip_verbatim_path_prefix(text);
  return support::upper_case_drive_letter(text);
}

bool path_starts_with(std::string_view inner, std::string_view outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  // Compares whole components, so "/a/bc" is not inside "/a/b". The size test comes first because
  // std::equal would otherwise read past the end of a shorter inner path.
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

std::vector<ProjectAssociation> find_project_associations(const std::string& source,
                                                          const std::vector<std::string>& vcc_settings,
                                                          const std::vector<std::string>& alcom_settings) {
  // Collects the readers' complaints about the settings and drops them; here only the projects
  // they found matter.
  std::vector<orchestrator::ManagerDiagnostic> discarded;
  const auto vcc = orchestrator::read_vcc_settings_projects(vcc_settings, discarded);
  const auto alcom = orchestrator::read_alcom_settings_projects(alcom_settings, discarded);
  const std::string wanted = normalize_project_path(source);
  std::vector<ProjectAssociation> found;
  if (vcc_lists(vcc, wanted)) found.push_back(ProjectAssociation::vcc_registered);
  if (std::ranges::any_of(alcom.user_projects,
                          [&](const std::string& p) { return normalize_project_path(p) == wanted; })) {
    found.push_back(ProjectAssociation::alcom_registered);
  }
  return found;
}

std::string import_plan_digest(std::string_view source_path, std::string_view target_path,
                               std::string_view target_project_name, std::uint64_t estimated_bytes) {
  // The execution compares this digest with a confirmed one, so changing a key, the table order or
  // the number's form makes digests confirmed earlier count as drift.
  support::json::Value v = support::json::Value::object();
  v["sourcePath"] = std::string(source_path);
  v["targetPath"] = std::string(target_path);
  v["targetProjectName"] = std::string(target_project_name);
  v["estimatedBytes"] = estimated_bytes;
  support::json::Value excluded = support::json::Value::array();
  for (auto name : IMPORT_EXCLUDED_ENTRIES) excluded.push_back(std::string(name));
  v["excludedEntries"] = std::move(excluded);
  return support::hash_fnv1a64(support::json::write_compact(v));
}

std::expected<ImportPlanV01, ImportRejected> plan_import_copy(const ImportCopyRequest& request,
                                                              const FreeSpaceProbe& free_space) {
  // Comes first because the name is joined to the parent further down.
  if (auto named = check_import_target_name(request.target_project_name); !named) {
    return std::unexpected(named.error());
  }
  const std::string source_text = request.source.string();
  const std::string parent_text = request.target_parent.string();
  if (find_project_associations(source_text, request.vcc_settings, request.alcom_settings).empty()) {
    return std::unexpected(import_rejected(
        ImportGuard::source_not_registered,
        source_text + ": no manager registers this project — imports start from what the detection face sees"));
  }
  // The source project the user names, opened as it stands; its markers and
  // everything the copy would take are looked at below it, no link followed.
  auto source = support::BeneathDir::open_root(request.source);
  const auto is_file = [&](std::string_view relative) {
    // A source that could not be opened fails both marker checks and is refused as source_invalid,
    // so the code after them may use the opened folder without testing it again.
    if (!source) return false;
    const auto st = source->status(relative);
    return st && *st && S_ISREG((*st)->st_mode);
  };
  if (!is_file("Packages/vpm-manifest.json") || !is_file("ProjectSettings/ProjectVersion.txt")) {
    return std::unexpected(import_rejected(ImportGuard::source_invalid,
                                           "source is missing vpm-manifest.json or ProjectVersion.txt — not a VPM "
                                           "project"));
  }
  const fs::path target = import_target_path(request);
  const std::string target_text = target.string();
  // The target's name in the parent the user names (a link there counts,
  // broken or not); a parent that is missing holds nothing yet.
  if (auto parent = support::BeneathDir::open_root(request.target_parent)) {
    // Tested on the entry itself, so a file, a folder or a link of that name is enough for the
    // refusal.
    if (const auto there = parent->status(request.target_project_name); there && *there) {
      return std::unexpected(import_rejected(ImportGuard::target_exists, target_text + ": target already exists"));
    }
  }
  // The target does not exist yet, so its form comes from its nearest existing ancestor. A parent
  // that reaches into the source through a link is thus recognised as well.
  if (path_starts_with(normalize_project_path(target_text), normalize_project_path(source_text))) {
    return std::unexpected(import_rejected(ImportGuard::target_inside_source,
                                           target_text + ": target is inside the source project " + source_text));
  }
  std::vector<std::string> top_levels;
  auto estimated = measure_copy_scope(*source, top_levels);
  if (!estimated) {
    return std::unexpected(import_rejected(ImportGuard::source_invalid,
                                           source_text + ": measuring the copy scope failed: " + estimated.error()));
  }
  // Directory order varies between file systems; sorting gives the user a stable list.
  std::ranges::sort(top_levels);
  const auto available = free_space.available_bytes(request.target_parent);
  if (!available) {
    return std::unexpected(import_rejected(ImportGuard::insufficient_disk_space,
                                           parent_text + ": querying free disk space failed"));
  }
  // Compared without the sum, which could wrap for an estimate near the top
  // of the range.
  if (*available < IMPORT_HEADROOM_BYTES || *available - IMPORT_HEADROOM_BYTES < *estimated) {
    // Exactly enough is accepted: with 67,108,865 bytes available, 1 remains after the headroom,
    // so an estimate of 1 passes and 2 is refused. The first comparison keeps the unsigned
    // subtraction from wrapping below zero.
    return std::unexpected(import_rejected(
        ImportGuard::insufficient_disk_space,
        parent_text + ": free space " + std::to_string(*available) +
            " bytes is below the measured copy size " + std::to_string(*estimated) + " plus the safety headroom"));
  }
  ImportPlanV01 plan;
  plan.source_path = source_text;
  plan.target_path = target_text;
  plan.target_project_name = request.target_project_name;
  plan.estimated_bytes = *estimated;
  plan.excluded_entries = excluded_import_entries();
  plan.source_top_levels = std::move(top_levels);
  // Computed from the plan's own fields, so the digest stands for the very paths, name and size
  // the user is shown.
  plan.plan_digest = import_plan_digest(plan.source_path, plan.target_path, plan.target_project_name, *estimated);
  return plan;
}

}  // namespace qor::pm
