/*
 * Hands both LineAdjustmentSource reads on to the free functions of the same names in this
 * namespace, adding no checks, caching or error handling of its own.
 */
#include "orchestrator/wyk_production/production_adjustments.h"

#include "orchestrator/wyk_production/fit_store.h"
#include "orchestrator/wyk_production/lighting_plan.h"

namespace qor::orchestrator {

std::vector<AppliedFit> ProductionAdjustments::collect_applied_fits(const support::RootName& data_folder,
                                                                    const ProductionRun& line,
                                                                    const AssemblySelection& selection,
                                                                    const std::vector<RecipeFit>& recipe_fits) {
  // The namespace qualifier is needed: an unqualified name would find this member first and call
  // itself without end.
  return qor::orchestrator::collect_applied_fits(data_folder, line, selection, recipe_fits);
}

std::vector<MaterialLighting> ProductionAdjustments::read_line_material_lighting(const support::RootName& data_folder,
                                                                                const ProductionRun& line) {
  return qor::orchestrator::read_line_material_lighting(data_folder, line);
}

}  // namespace qor::orchestrator
