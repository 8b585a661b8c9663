#pragma once
// Carrying out a confirmed import copy: plan again, refuse when the digest
// changed, take the new project's lock for the copy, copy, rename the copy's
// productName, set it up as a work project, record the source link in
// ".qor/source.json", mark the project identity, inspect the copy. Nothing
// is undone on failure: a target left half-way is refused by the next plan
// as target_exists.
//
// Runs on the caller's thread; the target's project lock is held only from
// just before the copy until just after it.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "orchestrator/task_contract.h"
#include "project-manager/import_copy_plan.h"
#include "project-manager/project_tree.h"
#include "support/fs/beneath_root.h"

namespace qor::pm {

// The current time as RFC 3339 UTC text; called for the lock holder, the
// source link and the identity, in that order.
using ImportClock = std::function<std::string()>;

// The copy of `request` when its fresh plan has exactly `confirmed_digest`
// (letter case counts). Refusals of the name rule and of the re-plan come
// back unchanged; the execution's own are plan_drift and execution_failed.
// `stop` is asked during the copy (see copy_project_tree); once it answers
// true the copy ends where it is, the lock is released and the answer is
// execution_failed "<target>: copying failed: stopped on request", the
// partial target staying as after any failed copy. A task that asked to
// stop reports itself cancelled rather than this answer.
std::expected<ImportReceiptV01, ImportRejected> execute_import_copy(
    const ImportCopyRequest& request, std::string_view confirmed_digest, std::string_view task_correlation,
    const ImportClock& clock, const FreeSpaceProbe& free_space = system_free_space(),
    const TreeCopyStop& stop = {});

// Rewrites every "productName:" line of "ProjectSettings/ProjectSettings.asset"
// below the opened project (after its leading white space) to
// `productName: "<name>"`, writing all lines with plain line feeds; read and
// replaced below the project, never through a link on the way. A file that
// cannot be read, is no UTF-8 or has no such line stays untouched. A failed
// write gives qor.vpm.template_missing (external_failure,
// errors.vpm.templateCopyFailed, corr-vpm-create) with reason.
std::expected<void, orchestrator::AppErrorV1> rewrite_product_name(const support::BeneathDir& project,
                                                                   std::string_view name);

}  // namespace qor::pm
