#pragma once
// Housekeeping of production lines: the stored lane capacity (how many
// lines' Unity work may run at once) and the deletion of a line with its
// work project and the records that belong to it.
//
// Files, all in the service's production data folder:
//   settings.json       {"capacity": 1|2|3}, two-space indented (three lines)
//   settings.pending    the same while it is written, then moved over it
//   releases/<runId>.json, records/<runId>-<16 hex digits>.json,
//   projects/<runId>    what a deleted line takes with it

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "orchestrator/task_contract.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

// The stored capacity: 1, 2 or 3. A missing, unreadable or damaged file and
// any value but the integer 1, 2 or 3 (2.0, "2", -1, 0, 4) read as 1. Never
// fails; reads only; any thread.
std::uint64_t read_line_capacity(const support::RootName& data_folder);

// Stores `capacity`: params_invalid "Capacity must be 1, 2 or 3." for any
// other value, before anything is written; store_failed (the system's text)
// when the folder, the pending file, its flush or the move fails, which may
// leave settings.pending behind but never a changed settings.json. The
// routes serialise calls against running Unity work.
std::expected<void, AppErrorV1> set_line_capacity(const WykProductionService& service, std::uint64_t capacity);

// Deletes line `run_id`: load errors of the line as they come; project_open
// "Close Unity for this line, then delete it." while the port says Unity
// holds its project (nothing removed); then removes the project folder (a
// link in its place is removed itself, never what it points to), the
// release record, every regular file in `records` named
// "<runId>-<16 lowercase hex digits>.json" (run "a" never takes run "a-b"'s
// records; a link there to a regular file is removed as a name), the line
// document last, and drops the usual-duration cache. Every name is resolved
// below the data folder without following links: a link at `projects`,
// `releases`, `records` or `runs` refuses its step (ELOOP), and nothing it
// points at is listed or removed.
// Errors: delete_failed (project folder or record file), store_failed
// (release record or line document), each with the system's text; what is
// already gone is skipped, so a failed deletion can simply be repeated.
std::expected<void, AppErrorV1> delete_line(WykProductionService& service, std::string_view run_id);

}  // namespace qor::orchestrator
