/*
 * Carries out an import that was planned and confirmed earlier, copying a source project into a
 * new folder and giving the copy its own identity. The plan is computed again and must match the
 * confirmed digest before anything is written. The tree is then copied under the project lock, and
 * the product name, workspace, source link and identity mark follow in that order. Each step stops
 * the run at its first failure, and the receipt is built only after all have succeeded.
 */
#include "project-manager/import_copy_execute.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "orchestrator/task_runtime/task_errors.h"
#include "project-manager/project_identity.h"
#include "project-manager/project_inspection.h"
#include "project-manager/project_lock.h"
#include "project-manager/project_tree.h"
#include "project-manager/vpm/vpm_errors.h"
#include "project-manager/work_project.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"
#include "support/test_hold.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::pm {

namespace fs = std::filesystem;

namespace {

// A ProjectSettings.asset is a few hundred kilobytes at most; a larger
// one is left as it is, as an unreadable one is.
constexpr std::size_t kProductSettingsLimit = std::size_t{16} << 20;

// Where a project keeps the file whose product name is rewritten.
constexpr std::string_view kProductSettings = "ProjectSettings/ProjectSettings.asset";

// Shared by the steps that run after the plan was accepted, so a caller can tell them from a bad
// name or a drifted plan by the guard.
ImportRejected failed(std::string detail) { return import_rejected(ImportGuard::execution_failed, std::move(detail)); }

}  // namespace

// Works line by line instead of parsing YAML, so the rest of the document keeps its text and
// order. A file that cannot be read, exceeds the limit, is not UTF-8 or has no productName line is
// left untouched and counts as success; only a failed write is an error.
std::expected<void, orchestrator::AppErrorV1> rewrite_product_name(const support::BeneathDir& project,
                                                                   std::string_view name) {
  // Read below the project without following a link or blocking on a FIFO:
  // the file lies in a project others write too.
  auto text = support::read_untrusted_beneath(project, kProductSettings, kProductSettingsLimit);
  if (!text || !support::is_valid_utf8(*text)) return {};
  std::string out;
  out.reserve(text->size() + name.size() + 4);
  bool replaced = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // At the last line without a newline, nl is npos and substr takes the whole rest. Text that
    // ends in a newline does not produce an extra empty line.
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Drops the carriage return of a CRLF ending, so a rewritten file has LF endings throughout.
    // One at the very end of the text, with no newline after it, is kept.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view body = support::trim_white_space_start(line);
    if (body.starts_with("productName:")) {
      // Keeps the indentation, which carries the structure in YAML. With the name My World, "
      // productName: Old" becomes "  productName: "My World"".
      out.append(line.substr(0, line.size() - body.size()));
      out.append("productName: ");
      // Written as a quoted and escaped string, because a bare name containing a colon, a hash
      // sign or a quote could change how the line is parsed.
      support::json::write_string(name, out);
      replaced = true;
    } else {
      out.append(line);
    }
    out.push_back('\n');
  }
  // Returning here keeps the original bytes; the line endings changed in the buffer are discarded.
  if (!replaced) return {};
  // A fresh file renamed into place below the same project: a link, a FIFO
  // or a hard link at the name is replaced, never written through.
  if (auto written = project.write_file(kProductSettings, out); !written) {
    return std::unexpected(vpm::template_copy_failed_error(written.error().message));
  }
  return {};
}

std::expected<ImportReceiptV01, ImportRejected> execute_import_copy(const ImportCopyRequest& request,
                                                                    std::string_view confirmed_digest,
                                                                    std::string_view task_correlation,
                                                                    const ImportClock& clock,
                                                                    const FreeSpaceProbe& free_space,
                                                                    const TreeCopyStop& stop) {
  // Checked before planning, since the name becomes both the target's folder name and part of its
  // workspace id.
  if (auto named = check_import_target_name(request.target_project_name); !named) {
    return std::unexpected(named.error());
  }
  auto plan = plan_import_copy(request, free_space);
  if (!plan) return std::unexpected(plan.error());
  // The plan is made afresh from the current source, so an equal digest means that what was
  // confirmed still holds.
  if (plan->plan_digest != confirmed_digest) {
    return std::unexpected(import_rejected(ImportGuard::plan_drift,
                                           "the source changed after the plan was confirmed — review and re-plan "
                                           "instead of executing a stale confirmation"));
  }
  const std::string source_text = request.source.string();
  auto associations = find_project_associations(source_text, request.vcc_settings, request.alcom_settings);

  const fs::path target = import_target_path(request);
  const std::string target_text = target.string();
  // The lock records this process id, the task and the time, so its holder can be identified.
  LockHolder holder{"project-ops", "default", static_cast<std::uint32_t>(getpid()),
                    "import-copy-" + std::string(task_correlation), clock()};
  // The new project is opened once, below its parent, and every step of
  // ours works below that folder: a link put at one of its names while the
  // copy runs is never followed.
  auto parent = support::open_or_make_root(request.target_parent);
  // A parent that could not be opened passes its error through the same variable, so one check
  // covers both failures. It is reported in the wording of a lock failure, as the lock cannot be
  // taken without the folder.
  auto opened = parent ? parent->make_folders(target.filename().native()) : std::unexpected(std::move(parent.error()));
  if (!opened) {
    return std::unexpected(failed("acquiring the new project mutation lock failed: " +
                                  ProjectLockError{ProjectLockError::Io{system_error(opened.error().error_number)}}.text()));
  }
  const support::BeneathDir& project = *opened;
  auto lock = acquire_project_lock(project, std::move(holder));
  if (!lock) return std::unexpected(failed("acquiring the new project mutation lock failed: " + lock.error().text()));
  // Filled by the copy as an output argument and handed to the receipt at the end.
  std::vector<std::string> copied_top_levels;
  // Failure to open the source is turned into a copy result instead of returning at once. All
  // outcomes then pass through the release of the lock below before they are examined.
  auto source = open_copy_source(request.source);
  auto copied = source ? copy_project_tree(*source, project, copied_top_levels, stop)
                       : TreeCopied(std::unexpected(std::move(source.error())));
  (void)release_project_lock(std::move(*lock));
  if (!copied) return std::unexpected(failed(target_text + ": copying failed: " + copied.error()));
  // A copy that was stopped is not an error of the copier but an empty value, so it is tested
  // separately, after the error.
  if (!*copied) return std::unexpected(failed(target_text + ": copying failed: stopped on request"));
  support::test_hold("import-copy-copied");

  // Has to follow the copy, since it edits the settings file the copy brought along. Otherwise the
  // new project would keep the source's product name.
  if (auto renamed = rewrite_product_name(project, request.target_project_name); !renamed) {
    return std::unexpected(failed(target_text + ": writing the copied project's own productName failed: AppErrorV1 " +
                                  support::json::write_compact(orchestrator::task_error_to_json(renamed.error()))));
  }
  if (auto workspace = ensure_project_workspace(project, {"proj-import-" + request.target_project_name, target});
      !workspace) {
    return std::unexpected(failed(target_text + ": initializing the QOR project store failed: " +
                                  workspace.error().message));
  }

  // The associations were looked up before the copy and are moved in here, so that variable must
  // not be used afterwards. The time is read anew and is later than the one in the lock.
  SourceLink link{source_text, std::move(associations), clock(), std::string(task_correlation)};
  const fs::path qor = qor_folder(target);
  auto qor_dir = project.make_folders(qor.filename().native());
  if (!qor_dir) return std::unexpected(failed(qor.string() + ": creating .qor failed: " + qor_dir.error().message));
  support::json::Value document = support::json::Value::object();
  document["sourceLink"] = serialize_source_link(link);
  // Uses the folder handle opened above, so the write does not resolve the full target path again.
  if (auto written = qor_dir->write_file("source.json", support::json::write_pretty(document)); !written) {
    return std::unexpected(failed(qor.string() + ": writing the source link failed: " + written.error().message));
  }
  if (auto marked = mark_project_identity(project, clock()); !marked) {
    return std::unexpected(failed(target_text + ": writing the QOR identity failed: " + marked.error().message));
  }

  // Inspects the finished copy through the same folder handle, so the receipt reports what is in
  // the target and not what the plan expected.
  const auto inspection = inspect_project_folder(project, target_text);
  ImportReceiptV01 receipt;
  receipt.source_path = source_text;
  receipt.target_path = target_text;
  receipt.target_project_name = request.target_project_name;
  receipt.copied_top_levels = std::move(copied_top_levels);
  receipt.excluded_entries = excluded_import_entries();
  // The first dereference opens the result and the second the optional inside it; both were
  // checked after the copy.
  receipt.bytes_copied = **copied;
  // Moved only now because the link had to be intact when it was serialised into source.json.
  receipt.source_link = std::move(link);
  receipt.re_inspection = {inspection.unity_version, inspection.unity_classification, inspection.manifest_present,
                           inspection.manifest_schema_ok};
  return receipt;
}

}  // namespace qor::pm
