#include "unity-bridge/production_job_staging.h"

#include <unistd.h>

#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "support/digest.h"
#include "support/json/json.h"
#include "support/utf8.h"
#include "unity-bridge/identifier.h"
#include "unity-bridge/io_error.h"
#include "unity-bridge/local_vpm_artifact.h"
#include "unity-bridge/unitypackage_tar.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"

namespace qor::bridge {

namespace {

// `path` made absolute against the current folder, by its names alone.
std::filesystem::path absolute_text(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) == nullptr) return path;
  return std::filesystem::path(here) / path;
}

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

std::unexpected<std::string> unsupported_version(std::string_view version) {
  return refuse(fmt::format("计划 schemaVersion {} 不在支持集合内", version));
}

}  // namespace

fs::path production_import_folder(const fs::path& project_root, std::string_view command_id) {
  return project_root / ".qor" / "imports" / ("prodjob-" + std::string(command_id));
}

std::expected<PlanStaging, std::string> write_production_plan(const support::BeneathDir& project,
                                                              std::string_view command_id,
                                                              std::string_view plan_bytes) {
  if (command_id.empty()) return refuse("command_id is required");
  if (auto valid = validate_identifier(command_id); !valid) return refuse(valid.error().message);

  auto plan = support::json::parse(plan_bytes);
  if (!plan) return refuse(fmt::format("计划文档不是合法 JSON：{}", plan.error().message));
  const codec::Value& version = codec::member_or_null(*plan, "schemaVersion");
  if (!version.is_string()) return refuse("计划文档缺少 schemaVersion");
  if (version.get_ref<const std::string&>() != PRODUCTION_PLAN_SCHEMA_VERSION) {
    return unsupported_version(version.get_ref<const std::string&>());
  }

  // Nothing below the project root is followed: a linked `.qor` or
  // `.qor/bridge` is refused, never written through, and the temporary file
  // is itself replaced by a fresh file and a rename, so neither a FIFO nor a
  // hard link at its name is ever opened.
  const std::string folder = ".qor/bridge";
  const support::BeneathDir* root = &project;
  if (auto made = root->make_folders(folder); !made)
    return refuse(fmt::format("job 目录创建失败：{}", made.error().message));
  const std::string file_name = "plan-" + std::string(command_id) + ".json";
  const std::string target = folder + "/" + file_name;
  const std::string temporary = target + ".tmp";
  if (auto written = root->write_file(temporary, plan_bytes); !written) {
    return refuse(fmt::format("临时文件写入失败：{}", written.error().message));
  }
  if (auto moved = root->rename(temporary, target); !moved) {
    return refuse(fmt::format("计划文件落位失败：{}", moved.error().message));
  }
  return PlanStaging{".qor/bridge/" + file_name, support::sha256_prefixed(plan_bytes)};
}

std::expected<BridgeCommand, std::string> prepare_production_job(
    std::string_view command_id, std::string_view project_id, bool dry_run,
    const std::optional<std::string>& expected_project_fingerprint, const PlanStaging& staging,
    std::string_view plan_schema_version) {
  if (command_id.empty() || project_id.empty()) return refuse("command_id/project_id 必填");
  if (plan_schema_version != PRODUCTION_PLAN_SCHEMA_VERSION) return unsupported_version(plan_schema_version);
  if (!dry_run && !expected_project_fingerprint) {
    return refuse("实跑必须提供 expectedProjectFingerprint（乐观锁）");
  }
  BridgeCommand command;
  command.schema_version = PRODUCTION_JOB_SCHEMA_VERSION;
  command.command_id = command_id;
  command.operation = BridgeOperation::execute_production_job;
  command.project_id = project_id;
  command.dry_run = dry_run;
  command.expected_project_fingerprint = expected_project_fingerprint;
  command.payload.plan_hash = staging.plan_hash;
  command.payload.plan_schema_version = std::string(plan_schema_version);
  command.payload.plan_ref = staging.plan_ref;
  return command;
}

std::expected<ImportStaging, std::string> stage_production_imports(const support::BeneathDir& package_folder,
                                                                   std::string_view package_name,
                                                                   const support::BeneathDir& project,
                                                                   std::string_view command_id,
                                                                   std::string_view expected_sha256) {
  if (command_id.empty()) return refuse("command_id 必填");
  if (auto valid = validate_identifier(command_id); !valid) return refuse(valid.error().message);

  // The package is checked before anything is written, so a drifted package
  // leaves no import folder behind.
  // The package is opened once, without waiting on what stands at its name,
  // and both the digest and the unpacking read that one file.
  auto package = open_package_file(package_folder, package_name);
  if (!package) return refuse(fmt::format("来源物读取失败：{}", package.error().message));
  auto actual = package_sha256_hex(*package);
  if (!actual) return refuse(fmt::format("来源物读取失败：{}", actual.error().message));
  if (*actual != expected_sha256) return refuse(fmt::format("来源物哈希漂移（期望 {}，实际 {}）", expected_sha256, *actual));

  // A folder left under this id by an earlier import that failed part way
  // goes first: files of a package no longer chosen must never be imported.
  // Nothing below the project root is followed: a linked `.qor/imports` is
  // refused, never emptied or written through.
  const fs::path folder = production_import_folder(project.path(), command_id);
  auto relative = project_relative(project.path(), folder);
  if (!relative) return refuse(fmt::format("旧导入目录清理失败：{}", relative.error().message));
  const support::BeneathDir* root = &project;
  if (auto removed = root->remove_tree(*relative); !removed)
    return refuse(fmt::format("旧导入目录清理失败：{}", removed.error().message));
  if (auto unpacked = import_unitypackage_to_staging(*package, *root, *relative); !unpacked) {
    return refuse(fmt::format("来源物解包失败：{}", unpacked.error().message));
  }
  auto manifest = file_digest_below(project, *relative + "/" + std::string(STAGING_MANIFEST_NAME));
  if (!manifest) return refuse(fmt::format("manifest 摘要计算失败：{}", manifest.error().message));

  // The digest text without its "sha256:" prefix, as the bridge compares it.
  std::string hex = std::move(*manifest);
  if (hex.starts_with(support::SHA256_PREFIX)) hex.erase(0, std::string_view(support::SHA256_PREFIX).size());
  return ImportStaging{support::to_utf8_lossy(absolute_text(folder).string()), std::move(hex)};
}

}  // namespace qor::bridge
