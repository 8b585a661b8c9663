/*
 * Puts the work of production lines into one shared task lane and remembers which line and method
 * each task belongs to. The lane alone decides what runs and what waits; the entries only add the
 * line and the method, joined to the lane's tickets by task id. A submission goes to the lane
 * first, then updates the entries, then writes them to the data folder, all under one lock.
 * Snapshots take the same lock, so they see the lane and the entries in step.
 */
#include "provider-host/routes/wyk_production/line_routes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "orchestrator/wyk_production/line_housekeeping.h"
#include "orchestrator/wyk_production/line_store.h"
#include "provider-host/host/roots.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/fs/beneath_root.h"
#include "support/fs/atomic_file.h"
#include "support/fs/untrusted_file.h"

namespace qor::host {

namespace oc = orchestrator;

// read_recorded_lane_entries looks for these same three member names; renaming one here makes it
// skip the entries of records already on disk.
support::json::Value lane_entry_json(const LaneEntry& entry) {
  support::json::Value v = support::json::Value::object();
  v["taskId"] = entry.task_id;
  v["runId"] = entry.run_id;
  v["operation"] = entry.operation;
  return v;
}

namespace line_routes_impl {

constexpr const char* kLaneRecordName = "lane-tasks.json";
// 4 x 1,048,576 = 4,194,304 bytes, the limit handed to the read of the record.
constexpr std::size_t kMaxLaneRecordBytes = 4u << 20;

// Writes the full list each time instead of appending, so pruned entries vanish from the record
// too. The caller holds the entries lock, which keeps two writes from crossing.
void keep_lane_entries(const support::RootName& data_folder, const std::vector<LaneEntry>& entries) {
  support::json::Value tasks = support::json::Value::array();
  for (const auto& entry : entries) tasks.push_back(lane_entry_json(entry));
  support::json::Value record = support::json::Value::object();
  record["tasks"] = std::move(tasks);
  auto folder = support::open_or_make_root(data_folder);
  // Without the folder nothing is kept, and the caller is not told, just as the result of the
  // write below is dropped.
  if (!folder) return;
  // A link at the record's name is left alone.
  (void)folder->write_file(kLaneRecordName, support::json::write_compact(record),
                           support::BeneathWriteOptions{.refuse_link = true});
}

// Matches the full method name: "wyk.production.delete" gives true, "wyk.production.assemble"
// false. A new line method is not exclusive until it is added here.
bool is_exclusive_line_method(std::string_view method) {
  return method == "wyk.production.open" || method == "wyk.production.upload" || method == "wyk.production.delete";
}

// Waiting tasks count too; looking only at the running ones would prune the entries of tasks still
// in the queue.
bool ticket_listed(const oc::LaneStatus& status, const std::string& task_id) {
  const auto same = [&](const oc::LaneTicket& t) { return t.task_id == task_id; };
  return std::ranges::any_of(status.running, same) || std::ranges::any_of(status.waiting, same);
}

// Walks the tickets, not the entries, so the result keeps the lane's order. Tickets C, A, X with
// entries A, B, C give C, A: X has no entry and B is no longer in the lane.
std::vector<LaneEntry> entries_for(const std::vector<oc::LaneTicket>& tickets, const std::vector<LaneEntry>& entries) {
  std::vector<LaneEntry> out;
  for (const auto& t : tickets) {
    auto it = std::ranges::find(entries, t.task_id, &LaneEntry::task_id);
    if (it != entries.end()) out.push_back(*it);
  }
  return out;
}

}  // namespace line_routes_impl
using namespace line_routes_impl;

// Only reads the file and does not fill entries_. New routes start with no entries, and the first
// line task they accept replaces the record, so the entries of an earlier provider must be read
// before that.
std::vector<LaneEntry> read_recorded_lane_entries(const support::RootName& data_folder) {
  std::vector<LaneEntry> out;
  auto folder = support::BeneathDir::open_root(data_folder);
  if (!folder) return out;
  auto bytes = support::read_untrusted_beneath(*folder, kLaneRecordName, kMaxLaneRecordBytes);
  if (!bytes) return out;
  auto record = support::json::parse(*bytes);
  if (!record || !record->is_object()) return out;
  const auto tasks = record->find("tasks");
  if (tasks == record->end() || !tasks->is_array()) return out;
  for (const auto& task : *tasks) {
    if (!task.is_object()) continue;
    const auto *id = support::json::member_of(task, "taskId"), *run = support::json::member_of(task, "runId"),
               *operation = support::json::member_of(task, "operation");
    // The null checks come first because the type checks dereference the pointers.
    if (!id || !run || !operation || !id->is_string() || !run->is_string() || !operation->is_string()) continue;
    out.push_back(LaneEntry{id->get<std::string>(), run->get<std::string>(), operation->get<std::string>()});
  }
  return out;
}

std::expected<oc::CommandAcceptedV1, oc::AppErrorV1> ProductionLineRoutes::submit_line_task(
    oc::TaskSpec spec, const std::string& run_id, const std::string& method) {
  // Held from before the submission until the entry is added; otherwise a snapshot could find the
  // task in the lane without an entry and leave it out.
  auto entries = entries_.lock();
  oc::TaskBinding binding{lane_, run_id, is_exclusive_line_method(method)};
  auto receipt = oc::submit_task_with_options(runtime_, std::move(spec), std::move(binding));
  // A refused submission leaves the entries and the record as they were.
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  const auto status = oc::get_lane_state(*lane_);
  // Pruning comes before the new entry is added, so the new task keeps its entry even if it has
  // already ended. With entries A, B where A has ended, accepting C leaves B, C. An entry whose
  // task ends later stays until the next accepted line task, but snapshots do not show it.
  std::erase_if(*entries, [&](const LaneEntry& e) { return !ticket_listed(status, e.task_id); });
  entries->push_back(LaneEntry{receipt->task_id, run_id, method});
  keep_lane_entries(service_->data_root(), *entries);
  return std::move(*receipt);
}

std::expected<void, oc::AppErrorV1> ProductionLineRoutes::set_production_capacity(std::uint64_t capacity) {
  // Submissions take this lock too, so none made through these routes can slip in between the idle
  // check and the change.
  auto entries = entries_.lock();
  if (!oc::is_lane_idle(*lane_)) {
    return std::unexpected(host_wyk_production_error_text("busy", "Change capacity when no Unity work runs or waits."));
  }
  // The setting is stored first; if that fails, the lane is not touched and goes on with its old
  // capacity.
  if (auto stored = oc::set_line_capacity(*service_, capacity); !stored) return std::unexpected(stored.error());
  if (auto set = oc::set_lane_capacity(*lane_, static_cast<unsigned>(capacity)); !set) {
    return std::unexpected(set.error());
  }
  return {};
}

LaneSnapshot ProductionLineRoutes::lane_snapshot() const {
  auto entries = entries_.lock();
  const auto status = oc::get_lane_state(*lane_);
  return LaneSnapshot{entries_for(status.running, *entries), entries_for(status.waiting, *entries), status.capacity};
}

// The answer holds for the moment of the snapshot; the lock is released before the lists are
// searched, so the line may enter or leave the lane right after.
bool ProductionLineRoutes::is_line_in_lane(std::string_view run_id) const {
  const auto snap = lane_snapshot();
  const auto same = [&](const LaneEntry& e) { return e.run_id == run_id; };
  return std::ranges::any_of(snap.running, same) || std::ranges::any_of(snap.waiting, same);
}

// Asks the lane itself and not the entries, so a task without an entry counts. Waiting tasks do
// not.
bool ProductionLineRoutes::lane_has_running_work() const { return !oc::get_lane_state(*lane_).running.empty(); }

std::shared_ptr<ProductionLane> ProductionLineRoutes::production_lane() const {
  // In a const method shared_from_this gives a pointer to const, hence the cast. It also needs the
  // object to be owned by a shared_ptr, as new_wyk_production_routes makes it; otherwise it
  // throws.
  return std::const_pointer_cast<ProductionLineRoutes>(shared_from_this());
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
ProductionLineRoutes::list_available_editors() const {
  std::vector<std::pair<std::string, std::string>> out;
  // The list is a temporary of this call, so its texts can be moved out.
  for (auto& e : oc::list_available_editors(*service_)) out.emplace_back(std::move(e.path), std::move(e.version));
  return out;
}

std::expected<std::string, oc::AppErrorV1> ProductionLineRoutes::submit_lane_task(oc::TaskSpec spec,
                                                                                 oc::CommandIdempotency idempotency) {
  // No entry is added here, but the lock still keeps this task from entering the lane in the
  // middle of a capacity change.
  auto entries = entries_.lock();
  auto receipt = oc::submit_task_bound(runtime_, std::move(spec), std::move(idempotency),
                                       oc::TaskBinding{lane_, std::nullopt, true});
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return std::move(receipt->task_id);
}

std::shared_ptr<ProductionLineRoutes> new_wyk_production_routes(oc::WykProductionServiceHandle service,
                                                                oc::TaskRuntimeHandle runtime) {
  // Read before service is moved into the routes below.
  const auto capacity = oc::read_line_capacity(service->data_root());
  auto lane = oc::new_task_lane(static_cast<unsigned>(capacity));
  // A stored capacity the lane refuses ends the process, since the routes count on lane_ never
  // being null.
  if (!lane) {
    std::fputs("validated stored capacity\n", stderr);
    std::abort();
  }
  return std::make_shared<ProductionLineRoutes>(std::move(service), std::move(runtime), std::move(*lane));
}

}  // namespace qor::host
