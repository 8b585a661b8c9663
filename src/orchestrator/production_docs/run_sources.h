#pragma once
// The sources of a production line as its run document holds them: the role
// chosen for each source, each source as it was imported into the work
// project, and both as they stood when the line's restore point was taken.
// Review digests cover these records as written, so every key is always
// written, in declaration order.

#include <string>
#include <vector>

#include "orchestrator/production_docs/enumerations.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// The role the user chose for one source. Unknown keys are refused.
struct SourceChoice {
  std::string source_id;
  SourceRole role = SourceRole::auto_;
  bool operator==(const SourceChoice&) const = default;
};

// One source as imported into the work project. Unknown keys are skipped.
struct PreparedSource {
  std::string source_id;
  SourceRole role = SourceRole::auto_;
  std::string name;
  std::string item_name;
  std::string sha256;
  std::vector<std::string> asset_paths;  // paths the import placed under Assets/
  bool operator==(const PreparedSource&) const = default;
};

// Choices and sources kept with the restore point. Unknown keys are skipped.
struct SourceSnapshot {
  std::vector<SourceChoice> choices;
  std::vector<PreparedSource> sources;
  bool operator==(const SourceSnapshot&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::SourceChoice> {
  using T = qor::orchestrator::SourceChoice;
  static constexpr std::string_view name = "SourceChoice";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("sourceId", &T::source_id), required("role", &T::role));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::PreparedSource> {
  using T = qor::orchestrator::PreparedSource;
  static constexpr std::string_view name = "PreparedSource";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("sourceId", &T::source_id), required("role", &T::role),
                                            required("name", &T::name), required("itemName", &T::item_name),
                                            required("sha256", &T::sha256), required("assetPaths", &T::asset_paths));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::SourceSnapshot> {
  using T = qor::orchestrator::SourceSnapshot;
  static constexpr std::string_view name = "SourceSnapshot";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("choices", &T::choices), required("sources", &T::sources));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
