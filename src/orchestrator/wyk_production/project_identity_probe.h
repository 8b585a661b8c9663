#pragma once
// The project identity probe: describes a Unity project on disk as a project
// draft (where it is, whether it carries a managed project's identity file,
// which Unity version it states, which VPM packages its manifest names, and
// what the draft leaves unfilled). It only reads, and never fails: every
// problem with a file becomes part of the draft.
//
// Files read, relative to the project path, each through the bounded reader
// (a link, a FIFO or an oversized file counts as unreadable):
//   Packages/vpm-manifest.json          dependencies and locked versions
//   ProjectSettings/ProjectVersion.txt  the first "m_EditorVersion:" line
//   .qor/project.json                   the identity file of a managed project
// A production work project's `.qor/project.json` (its {id, root} record)
// is not an identity file and reads as "unreadable".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/codec/codec.h"
#include "support/fs/root_name.h"
#include "support/ids.h"
#include "support/time.h"

namespace qor::orchestrator {

enum class QorIdentityStatus : std::uint8_t { absent, present, unreadable };

struct DraftOriginV01 {
  std::string project_path;                 // as given
  std::optional<std::string> project_name;  // its last component; null when it has none
  QorIdentityStatus qor_identity_status = QorIdentityStatus::absent;
  bool operator==(const DraftOriginV01&) const = default;
};

struct DraftEnvironmentV01 {
  std::optional<std::string> unity_version_constraint;  // null when none was found
  bool operator==(const DraftEnvironmentV01&) const = default;
};

struct DraftDependencyV01 {
  std::string package_id;
  std::string version_constraint;
  std::optional<std::string> locked_version;  // left out when `locked` has none
  bool operator==(const DraftDependencyV01&) const = default;
};

struct ProjectDraftDocumentV01 {
  std::string draft_id;     // a time-ordered id (8-4-4-4-12 hex)
  std::string exported_at;  // millisecond UTC text
  DraftOriginV01 origin;
  DraftEnvironmentV01 environment;
  std::vector<DraftDependencyV01> dependencies;  // ascending byte order of package id
  std::vector<std::string> missing;              // fixed order, see probe_project_identity
  bool operator==(const ProjectDraftDocumentV01&) const = default;
};

// Builds project drafts. Shared by concurrent requests: its only state is
// its id counter, taken atomically.
class ProjectIdentityProber {
 public:
  // `clock` (never null) gives the export time and the id's milliseconds.
  ProjectIdentityProber(support::ClockHandle clock, std::uint64_t process_id);

  // The draft of the project at `project_path` (any text; a path that does
  // not exist gives no dependencies, no version and an absent identity),
  // its files read below `root`, the root that text names, without
  // following a link (a link at `Packages`, `ProjectSettings` or `.qor`
  // reads as an unreadable file).
  // `missing` is "assets", "instances", "relations", "wardrobeGroups",
  // "targetAvatar", "assetRoles", "assetLabels", "sourceRefs",
  // "titleSemantics", then "environmentUnityVersion" when no version was
  // found. Two drafts never share an id. Any thread.
  ProjectDraftDocumentV01 probe_project_identity(std::string_view project_path, const support::RootName& root) const;

 private:
  const support::ClockHandle clock_;   // never null
  mutable support::TimeOrderedIds ids_;  // the drafts' own counter
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Words<qor::orchestrator::QorIdentityStatus> {
  static constexpr std::string_view names[] = {"absent", "present", "unreadable"};
};

template <>
struct qor::codec::Record<qor::orchestrator::DraftOriginV01> {
  using T = qor::orchestrator::DraftOriginV01;
  static constexpr std::string_view name = "DraftOriginV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("projectPath", &T::project_path),
                                            optional("projectName", &T::project_name),
                                            required("qorIdentityStatus", &T::qor_identity_status));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::orchestrator::DraftEnvironmentV01> {
  using T = qor::orchestrator::DraftEnvironmentV01;
  static constexpr std::string_view name = "DraftEnvironmentV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(optional("unityVersionConstraint", &T::unity_version_constraint));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::orchestrator::DraftDependencyV01> {
  using T = qor::orchestrator::DraftDependencyV01;
  static constexpr std::string_view name = "DraftDependencyV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("packageId", &T::package_id),
                                            required("versionConstraint", &T::version_constraint),
                                            optional("lockedVersion", &T::locked_version, omit_when_none));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::orchestrator::ProjectDraftDocumentV01> {
  using T = qor::orchestrator::ProjectDraftDocumentV01;
  static constexpr std::string_view name = "ProjectDraftDocumentV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("draftId", &T::draft_id), required("exportedAt", &T::exported_at), required("origin", &T::origin),
        required("environment", &T::environment), required("dependencies", &T::dependencies),
        required("missing", &T::missing));
    return m;
  }
};
