#pragma once
// Poisonable<T>: a value behind a mutex that a failure can leave unusable
// without stopping the program.
//
// Where Guarded<T> aborts when an exception escapes while its lock is held,
// some states are only a convenience of one service, and the program goes on
// without them: such a state is marked poisoned instead, and every later
// lock() answers "none", which its owner reports as "unavailable".
//
//   Poisonable<PlayState> state;
//   auto access = state.lock();
//   if (!access) return unavailable();
//   (*access)->session = ...;
//
// The mutex is not recursive.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qor::support {

template <class T>
class Poisonable {
 public:
  // Holds the lock for its lifetime. Movable, not copyable.
  class Accessor {
   public:
    Accessor(Accessor&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Accessor& operator=(Accessor&&) = delete;
    Accessor(const Accessor&) = delete;
    ~Accessor() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Accessor(Poisonable* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;  // owns the mutex unless moved from
    int exceptions_at_entry_;
  };

  Poisonable() : value_() {}
  template <class A, class... Args>
  explicit Poisonable(A&& first, Args&&... args) : value_(std::forward<A>(first), std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Blocks until the mutex is free; none once the state is poisoned.
  [[nodiscard]] std::optional<Accessor> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return std::nullopt;
    return Accessor(this, std::move(lock));
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // set once, under mutex_, by an accessor left by an exception
  T value_;                // only touched through an accessor
};

}  // namespace qor::support
