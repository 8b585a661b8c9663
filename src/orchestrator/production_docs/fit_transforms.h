#pragma once
// The local transform of one garment object, as every fit record stores it.
// All three records refuse unknown keys and are written with every key.

#include <string>

#include "support/codec/codec.h"

namespace qor::orchestrator {

// A local position or scale.
struct FitVec3 {
  double x = 0;
  double y = 0;
  double z = 0;
  bool operator==(const FitVec3&) const = default;
};

// A local rotation, scalar part last.
struct FitQuat {
  double x = 0;
  double y = 0;
  double z = 0;
  double w = 0;
  bool operator==(const FitQuat&) const = default;
};

// One object of a garment: its path below the garment's root object (empty
// for the root itself) and its local transform.
struct FitObject {
  std::string path;
  FitVec3 local_position;
  FitQuat local_rotation;
  FitVec3 local_scale;
  bool operator==(const FitObject&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::FitVec3> {
  using T = qor::orchestrator::FitVec3;
  static constexpr std::string_view name = "FitVec3";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("x", &T::x), required("y", &T::y), required("z", &T::z));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::FitQuat> {
  using T = qor::orchestrator::FitQuat;
  static constexpr std::string_view name = "FitQuat";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("x", &T::x), required("y", &T::y), required("z", &T::z), required("w", &T::w));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::FitObject> {
  using T = qor::orchestrator::FitObject;
  static constexpr std::string_view name = "FitObject";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("path", &T::path), required("localPosition", &T::local_position),
                          required("localRotation", &T::local_rotation), required("localScale", &T::local_scale));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};
