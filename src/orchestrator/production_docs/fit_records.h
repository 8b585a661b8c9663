#pragma once
// Garment fit records that a production line keeps: the changes the editor
// reported against a garment's baseline, and the fits applied to selected
// outfits. Both refuse unknown keys and are written with every key.

#include <optional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/fit_transforms.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// The changes of one garment against its baseline. `moved` and `missing`
// default to empty when absent (null is still refused) and are written even
// when empty.
struct GarmentFitChanges {
  std::string source_id;
  std::vector<FitObject> moved;
  std::vector<std::string> missing;  // baseline paths that no longer resolve
  bool operator==(const GarmentFitChanges&) const = default;
};

// A fit applied to one selected outfit. `fitId` and `name` are none when the
// fit came from a recipe; they are written as null then, and the array form
// needs all four positions.
struct AppliedFit {
  std::string source_id;
  std::optional<std::string> fit_id;
  std::optional<std::string> name;
  std::vector<FitObject> objects;
  bool operator==(const AppliedFit&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::GarmentFitChanges> {
  using T = qor::orchestrator::GarmentFitChanges;
  static constexpr std::string_view name = "GarmentFitChanges";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("sourceId", &T::source_id), defaulted("moved", &T::moved),
                                            defaulted("missing", &T::missing));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::AppliedFit> {
  using T = qor::orchestrator::AppliedFit;
  static constexpr std::string_view name = "AppliedFit";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("sourceId", &T::source_id), optional("fitId", &T::fit_id),
                                            optional("name", &T::name), required("objects", &T::objects));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};
