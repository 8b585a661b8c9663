#pragma once
// Records of the production recipe that a production line's run document also
// holds: the adjustments recorded with a recipe and the garment fits among
// them. Both refuse unknown keys.

#include <string>
#include <vector>

#include "orchestrator/production_docs/fit_transforms.h"
#include "orchestrator/production_docs/lighting_and_revisions.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// One recorded garment fit of a recipe.
struct RecipeFit {
  std::string material_id;
  std::vector<FitObject> objects;
  bool operator==(const RecipeFit&) const = default;
};

// Adjustments recorded with a recipe. `fits` defaults to empty and is left
// out when empty; the array form holds two or three values.
struct RecipeAdjustments {
  std::vector<MaterialLighting> lighting;
  std::vector<std::string> sdk_fixes;
  std::vector<RecipeFit> fits;
  bool operator==(const RecipeAdjustments&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::RecipeFit> {
  using T = qor::orchestrator::RecipeFit;
  static constexpr std::string_view name = "RecipeFit";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("materialId", &T::material_id), required("objects", &T::objects));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::RecipeAdjustments> {
  using T = qor::orchestrator::RecipeAdjustments;
  static constexpr std::string_view name = "RecipeAdjustments";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("lighting", &T::lighting), required("sdkFixes", &T::sdk_fixes),
                                            defaulted("fits", &T::fits, omit_when_empty));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};
