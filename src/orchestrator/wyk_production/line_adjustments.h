#pragma once
// What production lines read about a line's garment fits and material
// lighting without owning that work: the fits to apply to a selection and the
// lighting limits the work project's materials hold now. The recipe, fit and
// lighting work implements it; tests script it. Both questions never fail:
// whatever cannot be read comes back as an empty list.

#include <filesystem>
#include <memory>
#include <vector>

#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/production_docs/fit_records.h"
#include "orchestrator/production_docs/lighting_and_revisions.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/production_docs/recipe_document.h"
#include "support/fs/root_name.h"

namespace qor::orchestrator {

class LineAdjustmentSource {
 public:
  virtual ~LineAdjustmentSource() = default;

  // The fits to apply to `selection` of `line`, at most one per selected
  // outfit, in selection order: a recipe fit of `recipe_fits` whose material
  // is the outfit source's content ("m-" + its sha256 without "sha256:"),
  // without fit id and name; else the first stored fit under `data_folder`
  // for the outfit's garment (source id, sha256, prefab path), with its id
  // and name; else nothing for that outfit.
  virtual std::vector<AppliedFit> collect_applied_fits(const support::RootName& data_folder,
                                                       const ProductionRun& line,
                                                       const AssemblySelection& selection,
                                                       const std::vector<RecipeFit>& recipe_fits) = 0;

  // The lighting limits of each material the line's last Unity check
  // reported as used, read from the work project's material files (the
  // project reached below `data_folder`).
  virtual std::vector<MaterialLighting> read_line_material_lighting(const support::RootName& data_folder,
                                                                    const ProductionRun& line) = 0;
};

using LineAdjustmentSourceHandle = std::shared_ptr<LineAdjustmentSource>;

}  // namespace qor::orchestrator
