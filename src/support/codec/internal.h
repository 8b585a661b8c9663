#pragma once
// Small helpers shared by the codec's own source files.

#include <memory>
#include <string>

#include "support/codec/codec.h"

namespace qor::codec::detail {

template <class T>
T& as(void* p) {
  return *static_cast<T*>(p);
}

template <class T>
const T& as(const void* p) {
  return *static_cast<const T*>(p);
}

template <class D>
const D& desc(const Ops& self) {
  return *static_cast<const D*>(self.desc);
}

inline bool fail(std::string& err, std::string message) {
  err = std::move(message);
  return false;
}

// Which members of one record have been met. Records rarely pass 64
// members, so the common case needs no allocation.
class Seen {
 public:
  explicit Seen(std::size_t n) : heap_(n > kInline ? std::make_unique<bool[]>(n) : nullptr) {}
  bool test(std::size_t i) const { return heap_ ? heap_[i] : inline_[i]; }
  void set(std::size_t i) { (heap_ ? heap_[i] : inline_[i]) = true; }

 private:
  static constexpr std::size_t kInline = 64;
  bool inline_[kInline] = {};     // used when heap_ is null
  std::unique_ptr<bool[]> heap_;  // one flag per member for large records
};

}  // namespace qor::codec::detail
