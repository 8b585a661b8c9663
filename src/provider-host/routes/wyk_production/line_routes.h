#pragma once
// The state behind the wyk.production. family: the production service, the
// task runtime the line tasks run in, the one production lane (capacity 1
// to 3, kept in settings.json) and the lane entries that say which line and
// which method each line task belongs to.
//
// Lock order: "lane entries", then the task runtime's locks ("tasks", the
// journal, "lane"). Every submission to the lane and every capacity change
// holds "lane entries" from start to end; lane tasks never take it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/task_runtime/task_lane.h"
#include "orchestrator/task_runtime/task_runtime.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/wyk_production/service.h"
#include "provider-host/faces/services.h"
#include "provider-host/routes/environment/unity_license_check.h"
#include "support/fs/root_name.h"
#include "support/guarded.h"

namespace qor::host {

// One line task that went through submit_line_task.
struct LaneEntry {
  std::string task_id;
  std::string run_id;
  std::string operation;  // the request's method name, e.g. "wyk.production.open"
  bool operator==(const LaneEntry&) const = default;
};

// The lane's lists in terms of lane entries; tasks without an entry (the
// licence check) are left out.
struct LaneSnapshot {
  std::vector<LaneEntry> running;  // start order
  std::vector<LaneEntry> waiting;  // queue order, next first
  unsigned capacity = 1;
};

// {taskId, runId, operation}.
support::json::Value lane_entry_json(const LaneEntry& entry);

// The lane entries that submit_line_task last kept in `data_folder`'s
// "lane-tasks.json" ({"tasks": [{taskId, runId, operation}, ...]}): every
// line task accepted since the entries were last pruned, also those that
// waited in the lane or had not yet reached their line when the provider
// stopped. A missing, unreadable or damaged file reads as none; entries that
// are not three texts are skipped.
std::vector<LaneEntry> read_recorded_lane_entries(const support::RootName& data_folder);

class ProductionLineRoutes final : public WykProductionRoutes,
                                   public ProductionLane,
                                   public std::enable_shared_from_this<ProductionLineRoutes> {
 public:
  ProductionLineRoutes(orchestrator::WykProductionServiceHandle service, orchestrator::TaskRuntimeHandle runtime,
                       orchestrator::TaskLaneHandle lane)
      : service_(std::move(service)), runtime_(std::move(runtime)), lane_(std::move(lane)) {}

  orchestrator::WykProductionService& service() const { return *service_; }
  const orchestrator::WykProductionServiceHandle& service_handle() const { return service_; }
  const orchestrator::TaskRuntimeHandle& runtime() const { return runtime_; }
  const orchestrator::TaskLaneHandle& lane() const { return lane_; }

  // Submits a line task keyed by `run_id` (exclusive for open, upload and
  // delete) and records its lane entry; prunes the entries of ended tasks and
  // keeps the rest in the data folder (read_recorded_lane_entries) before the
  // task is acknowledged. A failure to keep them is not the command's: the
  // task runs, and only a start after a crash misses it.
  std::expected<orchestrator::CommandAcceptedV1, orchestrator::AppErrorV1> submit_line_task(
      orchestrator::TaskSpec spec, const std::string& run_id, const std::string& method);

  // busy unless the lane is idle; then set_line_capacity and the lane's.
  std::expected<void, orchestrator::AppErrorV1> set_production_capacity(std::uint64_t capacity);

  LaneSnapshot lane_snapshot() const;
  bool is_line_in_lane(std::string_view run_id) const;
  // Some task of the lane runs (the licence check included).
  bool lane_has_running_work() const;

  // WykProductionRoutes
  std::shared_ptr<ProductionLane> production_lane() const override;
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> list_available_editors()
      const override;

  // ProductionLane: the licence check, unkeyed and exclusive, no entry.
  std::expected<std::string, orchestrator::AppErrorV1> submit_lane_task(
      orchestrator::TaskSpec spec, orchestrator::CommandIdempotency idempotency) override;

 private:
  const orchestrator::WykProductionServiceHandle service_;  // never null
  const orchestrator::TaskRuntimeHandle runtime_;           // never null
  const orchestrator::TaskLaneHandle lane_;                 // never null
  mutable support::Guarded<std::vector<LaneEntry>> entries_{"lane entries"};
};

// The routes over `service` and `runtime`, their lane made with the stored
// capacity.
std::shared_ptr<ProductionLineRoutes> new_wyk_production_routes(orchestrator::WykProductionServiceHandle service,
                                                                orchestrator::TaskRuntimeHandle runtime);

}  // namespace qor::host
