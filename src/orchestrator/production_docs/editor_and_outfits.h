#pragma once
// The Unity editor chosen for a production line and one outfit chosen for
// assembly. Both are written with every key, in declaration order.

#include <string>

#include "orchestrator/production_docs/enumerations.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// The editor of a line. Unknown keys are skipped.
struct ProductionEditor {
  std::string path;     // the editor executable
  std::string version;  // such as "2022.3.22f1"
  bool operator==(const ProductionEditor&) const = default;
};

// One outfit to put on the avatar. Unknown keys are refused. `bone` and
// `toggleName` are plain texts (empty when unused), never absent.
struct OutfitSelection {
  std::string source_id;
  std::string prefab_path;
  BindingMode mode = BindingMode::merge_armature;
  std::string bone;
  std::string toggle_name;
  bool active = false;
  bool operator==(const OutfitSelection&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::ProductionEditor> {
  using T = qor::orchestrator::ProductionEditor;
  static constexpr std::string_view name = "ProductionEditor";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("path", &T::path), required("version", &T::version));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::OutfitSelection> {
  using T = qor::orchestrator::OutfitSelection;
  static constexpr std::string_view name = "OutfitSelection";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("sourceId", &T::source_id), required("prefabPath", &T::prefab_path), required("mode", &T::mode),
        required("bone", &T::bone), required("toggleName", &T::toggle_name), required("active", &T::active));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};
