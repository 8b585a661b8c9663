#pragma once
// Guarded<T>: a value that is only reachable while holding its mutex, with the
// name of the state it protects.
//
//   Guarded<std::deque<Event>> events("runtime events");
//   {
//     auto q = events.lock();   // blocks until the mutex is free
//     q->push_back(e);
//   }                           // unlocked here
//
// Poisoning: state left half-changed by an exception must not be used again.
// If an exception unwinds through an Accessor (the lock is held while the
// exception escapes its scope), the program writes "<name> poisoned" and a
// line end to stderr and aborts. Exceptions thrown and caught entirely inside
// the locked scope are harmless.
//
// The mutex is not recursive: calling lock() twice on one thread deadlocks.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace qor::support {

namespace guarded_detail {
// Writes "<name> poisoned\n" to stderr and aborts.
[[noreturn]] inline void poisoned(const std::string& name) {
  std::fprintf(stderr, "%s poisoned\n", name.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace guarded_detail

template <class T>
class Guarded {
 public:
  // Holds the lock for its lifetime and gives access to the value.
  // Movable, not copyable; must not outlive the Guarded it came from.
  template <class V>
  class BasicAccessor {
   public:
    BasicAccessor(BasicAccessor&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    BasicAccessor& operator=(BasicAccessor&&) = delete;
    BasicAccessor(const BasicAccessor&) = delete;
    BasicAccessor& operator=(const BasicAccessor&) = delete;
    ~BasicAccessor() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        guarded_detail::poisoned(owner_->name_);
    }

    V& operator*() const { return owner_->value_; }
    V* operator->() const { return &owner_->value_; }
    V& get() const { return owner_->value_; }

    // Releases the lock until `pred()` (evaluated with the lock held) is true,
    // waking on notifications of `cv`. The accessor holds the lock again on return.
    template <class Pred>
    void wait(std::condition_variable& cv, Pred pred) {
      cv.wait(lock_, std::move(pred));
    }
    // As wait(), but gives up at `deadline`; returns pred()'s final value.
    template <class Clock, class Duration, class Pred>
    bool wait_until(std::condition_variable& cv,
                    const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
      return cv.wait_until(lock_, deadline, std::move(pred));
    }
    template <class Rep, class Period, class Pred>
    bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
                  Pred pred) {
      return cv.wait_for(lock_, timeout, std::move(pred));
    }

   private:
    friend class Guarded;
    using Owner = std::conditional_t<std::is_const_v<V>, const Guarded, Guarded>;
    explicit BasicAccessor(Owner* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Owner* owner_;                     // the Guarded whose mutex lock_ holds
    std::unique_lock<std::mutex> lock_;  // owns the mutex unless moved from
    int exceptions_at_entry_;          // uncaught exceptions when the lock was taken
  };
  using Accessor = BasicAccessor<T>;
  using ConstAccessor = BasicAccessor<const T>;

  // `name` names the state in the poisoning message; `args` construct the value.
  template <class... Args>
  explicit Guarded(std::string name, Args&&... args)
      : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the mutex is free and returns the accessor that holds it.
  [[nodiscard]] Accessor lock() { return Accessor(this); }
  [[nodiscard]] ConstAccessor lock() const { return ConstAccessor(this); }

  // Runs `fn(value)` under the lock and returns its result (a reference
  // returned by `fn` outlives the lock: return values, not references).
  template <class F>
  decltype(auto) with(F&& fn) {
    auto access = lock();
    return std::forward<F>(fn)(*access);
  }

  const std::string& name() const { return name_; }

 private:
  const std::string name_;     // the state's name, for the poisoning message
  mutable std::mutex mutex_;   // guards value_
  T value_;                    // only touched through an accessor
};

}  // namespace qor::support
