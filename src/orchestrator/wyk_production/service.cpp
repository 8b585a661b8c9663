/*
 * Supplies the shared state that production operations work from: the data folder's name, the
 * port, the optional adjustment source and a full set of clocks. The folder is kept as a name and
 * opened anew on each request, so no open directory is held between calls. Questions about fits
 * and lighting are passed on to the adjustment source.
 */
#include "orchestrator/wyk_production/service.h"

#include <unistd.h>

#include <utility>

namespace qor::orchestrator {

ProductionClocks system_production_clocks() {
  ProductionClocks clocks;
  clocks.wall = support::new_system_clock();
  // Both readings share one clock object.
  clocks.nanos = clocks.wall;
  clocks.steady = [] { return std::chrono::steady_clock::now(); };
  clocks.process_id = static_cast<std::uint32_t>(::getpid());
  return clocks;
}

namespace {

// Fills only the missing clocks. `wall` must be settled before `nanos`, which falls back to it: a
// test that pins just the wall clock pins the nanosecond reading too.
ProductionClocks complete_clocks(ProductionClocks clocks) {
  const ProductionClocks system = system_production_clocks();
  if (!clocks.wall) clocks.wall = system.wall;
  if (!clocks.nanos) clocks.nanos = clocks.wall;
  if (!clocks.steady) clocks.steady = system.steady;
  return clocks;
}

}  // namespace

std::expected<support::BeneathDir, support::BeneathError> open_work_project(const support::RootName& data_folder,
                                                                            std::string_view project_root) {
  auto data = support::BeneathDir::open_root(data_folder);
  // A data folder that cannot be opened returns its own error, before the project path is looked
  // at.
  if (!data) return data;
  return data->open_below(std::filesystem::path(std::string(project_root)));
}

// clocks_ is const, so the gaps are filled in the initializer, before any operation can read it.
WykProductionService::WykProductionService(support::RootName data_folder, WykProductionPortHandle port,
                                           LineAdjustmentSourceHandle adjustments, ProductionClocks clocks)
    : data_folder_(std::move(data_folder)),
      port_(std::move(port)),
      adjustments_(std::move(adjustments)),
      clocks_(complete_clocks(std::move(clocks))) {}

std::expected<support::BeneathDir, support::BeneathError> WykProductionService::open_data_folder() const {
  return support::BeneathDir::open_root(data_folder_);
}

std::expected<support::BeneathDir, support::BeneathError> WykProductionService::open_or_make_data_folder() const {
  return support::open_or_make_root(data_folder_);
}

std::expected<support::BeneathDir, support::BeneathError> WykProductionService::open_line_project(
    const ProductionRun& line) const {
  return open_work_project(data_folder_, line.project_root);
}

// The source receives the folder's name, not an opened directory.
std::vector<AppliedFit> WykProductionService::collect_applied_fits(const ProductionRun& line,
                                                                   const AssemblySelection& selection,
                                                                   const std::vector<RecipeFit>& recipe_fits) const {
  if (!adjustments_) return {};
  return adjustments_->collect_applied_fits(data_folder_, line, selection, recipe_fits);
}

std::vector<MaterialLighting> WykProductionService::read_line_material_lighting(const ProductionRun& line) const {
  if (!adjustments_) return {};
  return adjustments_->read_line_material_lighting(data_folder_, line);
}

}  // namespace qor::orchestrator
