#include "orchestrator/wyk_production/project_identity_probe.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "orchestrator/environment/editor_targets.h"
#include "support/json/json.h"
#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

namespace fs = std::filesystem;

// The three files are small; a larger one is not what its name says.
constexpr std::size_t kMaxProbedFileBytes = 4u << 20;
constexpr std::string_view kEditorVersionKey = "m_EditorVersion:";

// The members of a managed project's identity file that decide its status.
struct ProbedIdentityFile {
  std::string marked_at;
  double identity_version = 0;
};

}  // namespace
}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::ProbedIdentityFile> {
  using T = qor::orchestrator::ProbedIdentityFile;
  static constexpr std::string_view name = "ProjectIdentity";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("markedAt", &T::marked_at),
                                            required("identityVersion", &T::identity_version));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

namespace qor::orchestrator {

namespace {

// The project as opened, or none when it cannot be (every file then reads as
// missing).
using ProbedProject = std::optional<support::BeneathDir>;

// The whole file `relative` of the project as UTF-8 text, taken below the
// project without following a link; none when it is missing, unreadable (a
// link on the way included) or not UTF-8. `missing` tells the first apart.
std::optional<std::string> read_probed_text(const ProbedProject& project, std::string_view relative,
                                            bool* missing = nullptr) {
  if (!project) {
    if (missing) *missing = true;
    return std::nullopt;
  }
  auto bytes = support::read_untrusted_beneath(*project, relative, kMaxProbedFileBytes);
  if (!bytes) {
    if (missing) *missing = bytes.error().kind == support::UntrustedReadError::Kind::not_found;
    return std::nullopt;
  }
  if (!support::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The string members of the object `key` of `manifest`, by id.
std::map<std::string, std::string> string_members(const support::json::Value& manifest, const char* key) {
  std::map<std::string, std::string> out;
  const auto found = manifest.find(key);
  if (found == manifest.end() || !found->is_object()) return out;
  for (const auto& [id, value] : found->items()) {
    if (value.is_string()) out.emplace(id, value.get<std::string>());
  }
  return out;
}

std::vector<DraftDependencyV01> probe_dependencies(const ProbedProject& project) {
  const auto text = read_probed_text(project, "Packages/vpm-manifest.json");
  if (!text) return {};
  const auto manifest = support::json::parse(*text);
  if (!manifest || !manifest->is_object()) return {};
  const auto locked = string_members(*manifest, "locked");
  std::vector<DraftDependencyV01> out;
  // The map gives ascending byte order of package id.
  for (auto& [id, constraint] : string_members(*manifest, "dependencies")) {
    DraftDependencyV01 dependency{id, constraint, std::nullopt};
    if (const auto lock = locked.find(id); lock != locked.end()) dependency.locked_version = lock->second;
    out.push_back(std::move(dependency));
  }
  return out;
}

std::string_view trim_ascii_space(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The version the first "m_EditorVersion:" line states, when it parses.
std::optional<std::string> probe_unity_version(const ProbedProject& project) {
  const auto text = read_probed_text(project, "ProjectSettings/ProjectVersion.txt");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 16 || !line.starts_with(kEditorVersionKey)) continue;
    const std::string_view value = trim_ascii_space(line.substr(kEditorVersionKey.size()));
    // Every class of version is accepted; only the grammar decides.
    if (value.empty() || !parse_unity_version(value)) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

QorIdentityStatus probe_identity_status(const ProbedProject& project) {
  bool missing = false;
  const auto text = read_probed_text(project, ".qor/project.json", &missing);
  if (!text) return missing ? QorIdentityStatus::absent : QorIdentityStatus::unreadable;
  const auto identity = codec::decode_text<ProbedIdentityFile>(*text);
  return identity && identity->identity_version == 1 ? QorIdentityStatus::present : QorIdentityStatus::unreadable;
}

std::optional<std::string> last_component(std::string_view project_path) {
  const fs::path path{std::string(project_path)};
  // A trailing separator still names its folder; "/", "." and ".." name none.
  const fs::path name = path.has_filename() ? path.filename() : path.parent_path().filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return support::to_utf8_lossy(name.string());
}

}  // namespace

ProjectIdentityProber::ProjectIdentityProber(support::ClockHandle clock, std::uint64_t process_id)
    : clock_(clock), ids_(std::move(clock), process_id) {}

ProjectDraftDocumentV01 ProjectIdentityProber::probe_project_identity(std::string_view project_path,
                                                                      const support::RootName& root) const {
  ProbedProject project;
  if (auto opened = support::BeneathDir::open_root(root)) project = std::move(*opened);
  ProjectDraftDocumentV01 draft;
  draft.dependencies = probe_dependencies(project);
  draft.environment.unity_version_constraint = probe_unity_version(project);
  draft.missing = {"assets",      "instances",  "relations",   "wardrobeGroups", "targetAvatar",
                   "assetRoles",  "assetLabels", "sourceRefs", "titleSemantics"};
  if (!draft.environment.unity_version_constraint) draft.missing.emplace_back("environmentUnityVersion");
  draft.exported_at = clock_->now_text();
  draft.draft_id = ids_.next();
  draft.origin.project_path = std::string(project_path);
  draft.origin.project_name = last_component(project_path);
  draft.origin.qor_identity_status = probe_identity_status(project);
  return draft;
}

}  // namespace qor::orchestrator
