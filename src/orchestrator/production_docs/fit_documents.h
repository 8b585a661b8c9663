#pragma once
// The fit documents: the fit change report and the fit baseline that the
// editor package keeps in a work project, and the stored fits of the fit
// store. The two work-project documents skip unknown top-level keys; every
// record nested in them, and the stored fit throughout, refuses them.
// Writers write every key, arrays even when empty.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/fit_records.h"
#include "orchestrator/production_docs/fit_transforms.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// `.qor/bridge/wyk-fit-changes.json`. `fitChanges` defaults to empty when
// absent (null is refused); times and versions are taken as any text.
struct FitChangesFile {
  std::string schema_version;
  std::string run_id;
  std::string written_at;
  std::vector<GarmentFitChanges> fit_changes;
  bool operator==(const FitChangesFile&) const = default;
};

// The post-assembly state of one garment instance: its root object first,
// then every descendant, depth first. `objects` defaults to empty.
struct BaselineGarment {
  std::string source_id;
  std::string owner_key;
  std::vector<FitObject> objects;
  bool operator==(const BaselineGarment&) const = default;
};

// `.qor/wyk-fit-baseline.json`. `garments` defaults to empty.
struct FitBaseline {
  std::string schema_version;
  std::string run_id;
  std::vector<BaselineGarment> garments;
  bool operator==(const FitBaseline&) const = default;
};

// The garment or avatar prefab a stored fit belongs to.
struct FitIdentity {
  std::string sha256;
  std::string prefab_path;
  std::string name;
  bool operator==(const FitIdentity&) const = default;
};

// `fits/<fitId>.json` of the fit store. Every key is required.
struct StoredFit {
  std::string schema_version;  // the fit store writes "0.1"
  std::string fit_id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  FitIdentity garment;
  FitIdentity avatar;
  std::vector<FitObject> objects;
  bool operator==(const StoredFit&) const = default;
};

// Which stored fit an outfit would get, as shown to the user and inside
// recipe apply plans. Only written: every key, an absent `fitId` or `name`
// (a fit recorded in a recipe) as null.
struct FitRef {
  std::string source_id;
  std::optional<std::string> fit_id;
  std::optional<std::string> name;
  bool operator==(const FitRef&) const = default;
};

// File texts: two-space indent, no final newline. Never fail.
std::string write_fit_changes_file(const FitChangesFile& file);
std::string write_fit_baseline(const FitBaseline& baseline);
std::string write_stored_fit(const StoredFit& fit);

// Read a whole document (only white space may follow). Messages end with
// " at line L column C".
std::expected<FitChangesFile, codec::CodecError> read_fit_changes_file(std::string_view text);
std::expected<FitBaseline, codec::CodecError> read_fit_baseline(std::string_view text);
std::expected<StoredFit, codec::CodecError> read_stored_fit(std::string_view text);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::FitChangesFile> {
  using T = qor::orchestrator::FitChangesFile;
  static constexpr std::string_view name = "FitChangesFile";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("schemaVersion", &T::schema_version), required("runId", &T::run_id),
                          required("writtenAt", &T::written_at), defaulted("fitChanges", &T::fit_changes));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::BaselineGarment> {
  using T = qor::orchestrator::BaselineGarment;
  static constexpr std::string_view name = "BaselineGarment";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("sourceId", &T::source_id), required("ownerKey", &T::owner_key),
                                            defaulted("objects", &T::objects));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::FitBaseline> {
  using T = qor::orchestrator::FitBaseline;
  static constexpr std::string_view name = "FitBaseline";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("schemaVersion", &T::schema_version),
                                            required("runId", &T::run_id), defaulted("garments", &T::garments));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::FitIdentity> {
  using T = qor::orchestrator::FitIdentity;
  static constexpr std::string_view name = "FitIdentity";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("sha256", &T::sha256), required("prefabPath", &T::prefab_path),
                                            required("name", &T::name));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::StoredFit> {
  using T = qor::orchestrator::StoredFit;
  static constexpr std::string_view name = "StoredFit";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("schemaVersion", &T::schema_version), required("fitId", &T::fit_id), required("name", &T::name),
        required("createdAt", &T::created_at), required("updatedAt", &T::updated_at), required("garment", &T::garment),
        required("avatar", &T::avatar), required("objects", &T::objects));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::FitRef> {
  using T = qor::orchestrator::FitRef;
  static constexpr std::string_view name = "FitRef";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("sourceId", &T::source_id), optional("fitId", &T::fit_id), optional("name", &T::name));
    return m;
  }
};
