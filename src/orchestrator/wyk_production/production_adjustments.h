#pragma once
// The fits and lighting production lines read, from the fit store of the
// production data folder and the line's work project (fit_store.h,
// lighting_plan.h). Stateless and thread-safe.

#include "orchestrator/wyk_production/line_adjustments.h"

namespace qor::orchestrator {

class ProductionAdjustments final : public LineAdjustmentSource {
 public:
  std::vector<AppliedFit> collect_applied_fits(const support::RootName& data_folder, const ProductionRun& line,
                                               const AssemblySelection& selection,
                                               const std::vector<RecipeFit>& recipe_fits) override;
  std::vector<MaterialLighting> read_line_material_lighting(const support::RootName& data_folder,
                                                            const ProductionRun& line) override;
};

}  // namespace qor::orchestrator
