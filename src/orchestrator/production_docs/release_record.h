#pragma once
// The release document of a production line (`releases/<runId>.json`): the
// baked turntable and the upload attempts. All three records skip unknown
// keys and are written with every key, optional values as null. Texts such
// as an upload's `state` and `stage` are not checked here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/codec/codec.h"

namespace qor::orchestrator {

// The one baked turntable of a line.
struct Turntable {
  std::string command_id;
  std::uint32_t frames = 0;
  std::uint32_t size = 0;  // edge length of each square frame, in pixels
  std::string baked_at;
  std::string unity_fingerprint;
  bool operator==(const Turntable&) const = default;
};

// One upload attempt. The array form needs the first six values (up to
// `stage`, with `endedAt` null while running).
struct UploadRecord {
  std::string upload_id;
  std::string avatar_name;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string state;
  std::string stage;
  std::optional<double> progress;
  std::string status;  // missing: ""; null is refused
  std::optional<std::string> blueprint_id;
  std::optional<bool> first_upload;
  std::optional<std::string> reason;
  std::string detail;               // missing: ""; null is refused
  std::vector<std::string> errors;  // missing: empty; null is refused
  std::optional<std::string> sdk_sign_in;
  bool operator==(const UploadRecord&) const = default;
};

// The whole release document. `turntable` absent or null is none;
// `uploads` absent is empty (oldest first).
struct ReleaseRecord {
  std::string schema_version;
  std::string run_id;
  std::optional<Turntable> turntable;
  std::vector<UploadRecord> uploads;
  bool operator==(const ReleaseRecord&) const = default;
};

// The document's file text: two-space indent, no final newline.
std::string write_release_record(const ReleaseRecord& record);

// Reads the whole text of a release document (only white space may follow).
// Checks no value. Messages end with " at line L column C".
std::expected<ReleaseRecord, codec::CodecError> read_release_record(std::string_view text);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::Turntable> {
  using T = qor::orchestrator::Turntable;
  static constexpr std::string_view name = "Turntable";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("commandId", &T::command_id), required("frames", &T::frames, u32),
                                            required("size", &T::size, u32), required("bakedAt", &T::baked_at),
                                            required("unityFingerprint", &T::unity_fingerprint));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::UploadRecord> {
  using T = qor::orchestrator::UploadRecord;
  static constexpr std::string_view name = "UploadRecord";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("uploadId", &T::upload_id), required("avatarName", &T::avatar_name),
        required("startedAt", &T::started_at), optional("endedAt", &T::ended_at), required("state", &T::state),
        required("stage", &T::stage), defaulted("progress", &T::progress), defaulted("status", &T::status),
        defaulted("blueprintId", &T::blueprint_id), defaulted("firstUpload", &T::first_upload),
        defaulted("reason", &T::reason), defaulted("detail", &T::detail), defaulted("errors", &T::errors),
        defaulted("sdkSignIn", &T::sdk_sign_in));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::ReleaseRecord> {
  using T = qor::orchestrator::ReleaseRecord;
  static constexpr std::string_view name = "ReleaseRecord";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("schemaVersion", &T::schema_version), required("runId", &T::run_id),
                          defaulted("turntable", &T::turntable), defaulted("uploads", &T::uploads));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
