#pragma once
// The service faces the entry builds from its environment before the host
// loop starts: which variables are read, in which order, how each is checked,
// and the one-line notices on standard error when a face stays unavailable.
// Apart from the BDL store (opened by the entry itself) no face problem stops
// the start-up.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/warehouse.h"
#include "orchestrator/environment/editor_selection.h"
#include "orchestrator/environment/locations.h"
#include "project-manager/vpm/packages_backend.h"
#include "provider-host/faces/services.h"
#include "unity-bridge/material_exec/material_pipeline.h"
#include "orchestrator/store_folder.h"
#include "support/fs/root_sources.h"

namespace qor::host {

// The VPM client library named in the VPM notices.
inline constexpr std::string_view VPM_CLIENT_NAME = pm::vpm::VPM_CLIENT_NAME;

// What face building reads and writes, injectable for tests.
struct FaceEnvironment {
  // The environment's variables (the process environment, or a test's world).
  support::EnvironmentLookup read_env;
  // Opens a VPM backend on the user's VPM home `folder`, as the environment
  // places it: the packages face, or the error text.
  std::function<std::expected<std::shared_ptr<PackagesFace>, std::string>(const support::ConfiguredText& folder)>
      open_vpm_backend;
  // Opens the production face's VPM backend on its home of ours, the folder
  // `vpm-env` below the data folder `data` (as the variable gives it): the
  // packages face, or the error text.
  std::function<std::expected<std::shared_ptr<PackagesFace>, std::string>(const support::ConfiguredText& data)>
      open_production_vpm_backend;
  // Writes one notice line (the text without its line feed).
  std::function<void(const std::string& line)> notice;
};

// The process environment, a VPM opener that opens the VPM backend on the
// folder (failing only when its HTTP client cannot be made, with the error's
// reason), one that opens it on `vpm-env` below the data folder as a home of
// ours (nothing made or read until the backend writes; no link below the
// data folder followed), and notices on standard error.
FaceEnvironment process_face_environment();

struct ProductionFace {
  std::string unity_editor;  // raw, absolute
  std::string data;          // raw, absolute
  std::shared_ptr<PackagesFace> vpm;  // opened on <data>/vpm-env, a home of ours
  orchestrator::StoreFolder records;  // <data>/records
  // The material pipeline's context over the editor and `vpm`.
  std::shared_ptr<const bridge::MaterialPipelineContext> material;
};

using ArtifactMode = bdl::ArtifactMode;

struct WarehouseFace {
  support::ConfiguredText root;  // QOR_WAREHOUSE_ROOT, absolute
  ArtifactMode default_mode = ArtifactMode::use_original_unitypackage;
};

struct JobExecutionFace {
  orchestrator::EditorSelection editor_selection;
  std::string editor_version;  // "unknown" when no version is found on the path
  support::ConfiguredText project_root;  // no text when QOR_PROJECT_ROOT is unset
  std::string bridge_editor;   // the configured editor, else empty
  std::string production;      // <data>/production
  orchestrator::StoreFolder recipes, plans, evidence, inspections, records;  // <production>/<name>
};

struct ProjectCommandFace {
  std::vector<std::string> vcc_settings_candidates;
  std::vector<std::string> alcom_settings_candidates;
  std::vector<std::string> editors_roots;
};

// The material pipeline's context: a bridge runner for `editor` with the
// pipeline's time limit, the VPM operations over `vpm`, and the folders below
// `data`.
std::shared_ptr<const bridge::MaterialPipelineContext> build_material_context(const std::string& editor,
                                                                            const support::ConfiguredText& data,
                                                                            std::shared_ptr<const PackagesFace> vpm);

// Production face: needs QOR_UNITY_EDITOR and QOR_PROVIDER_DATA (silently
// absent otherwise), both absolute, and a VPM backend on <data>/vpm-env.
std::optional<ProductionFace> build_production_face(const FaceEnvironment& env);

// Warehouse face from QOR_WAREHOUSE_ROOT and QOR_WAREHOUSE_DEFAULT_MODE.
std::optional<WarehouseFace> build_warehouse_face(const FaceEnvironment& env);

// The default install locations over the face environment's variables.
orchestrator::EnvironmentLocations face_install_locations(const FaceEnvironment& env);

// QOR_UNITY_EDITORS_ROOT, else the default locations' Hub editors folder; not
// checked.
std::string read_editors_root(const FaceEnvironment& env);

// The job execution face over the data folder; always built, with notices
// when no editor is usable or no project root is set.
JobExecutionFace build_job_execution_face(const FaceEnvironment& env, const support::ConfiguredText& data,
                                          const std::string& editors_root);

ProjectCommandFace build_project_command_face(const FaceEnvironment& env, const std::string& editors_root);

// The packages face on the user's Creator Companion home: the folder of the
// first settings candidate, the client's fixed folder in the XDG data folder
// of the face's environment; none (with a notice) when the environment gives
// no absolute data folder or the backend cannot start.
std::shared_ptr<PackagesFace> build_packages_face(const FaceEnvironment& env);

// Every face above, in start-up order; the BDL store is opened by the entry.
struct ServiceFaces {
  std::optional<ProductionFace> production;
  std::optional<WarehouseFace> warehouse;
  std::string editors_root;
  std::optional<JobExecutionFace> job_execution;
  std::optional<ProjectCommandFace> project_commands;
  std::shared_ptr<PackagesFace> packages;
};

// The faces after the BDL store, in order: warehouse, editors root, job
// execution (over `data`), project commands, packages.
ServiceFaces build_faces_after_store(const FaceEnvironment& env, const support::ConfiguredText& data);

}  // namespace qor::host
