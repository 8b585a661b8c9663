#pragma once
// WakingQueue<C>: a Guarded container (a list of things waiting for one
// consumer) whose consumer can sleep in poll() on a descriptor and be woken as
// soon as something is put in, from any thread.
//
//   WakingQueue<std::vector<Event>> events("runtime events");
//   events.lock()->push_back(e);          // producer, any thread
//   poll({events.wake_fd(), POLLIN}, ..)  // consumer: readable once woken
//   WakeFd::clear(events.wake_fd());      // then, before taking the list
//   events.lock()->swap(mine);
//
// The descriptor is rung when an accessor that found the container empty
// leaves it holding something, once the lock is released: a burst of
// producers ahead of the consumer rings once, not once per item. The
// consumer clears the descriptor before it empties the container, so an
// item put in after the emptying rings again, and one put in before it is
// taken with the rest: nothing waits out the consumer's own time-out. A
// wake may find the container already emptied (the item it rang for was
// taken by an earlier turn); that costs one turn and nothing else.
//
// Poisoning is Guarded's: an exception escaping an accessor's scope stops
// the program with "<name> poisoned".

#include <optional>
#include <string>
#include <utility>

#include "support/fs/owned_fd.h"
#include "support/guarded.h"

namespace qor::support {

// An event counter (eventfd) that producers ring and one consumer polls.
// Without one to be had (no descriptor left), ring() does nothing and
// fd() is -1, which poll() skips: the consumer then sees items only when its
// own wait ends.
class WakeFd {
 public:
  WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Readable from the first ring() until clear().
  int fd() const { return fd_.get(); }
  // Thread-safe; never blocks.
  void ring() const;
  // Makes `fd` (an event counter, or -1) unreadable again; never blocks.
  static void clear(int fd);

 private:
  OwnedFd fd_;  // non-blocking, closed on exec; none when it could not be made
};

template <class C>
class WakingQueue {
 public:
  // Holds the queue's lock for its lifetime; rings on release when the
  // container went from empty to holding something. Neither copied nor
  // moved: it is used where lock() returns it.
  class Accessor {
   public:
    Accessor(const Accessor&) = delete;
    Accessor& operator=(const Accessor&) = delete;
    ~Accessor() {
      const bool filled = was_empty_ && !(*inner_)->empty();
      inner_.reset();  // unlocks first: the consumer never waits on the ring
      if (filled) owner_.bell_.ring();
    }

    C& operator*() const { return **inner_; }
    C* operator->() const { return &**inner_; }

   private:
    friend class WakingQueue;
    explicit Accessor(WakingQueue& owner) : owner_(owner) {
      inner_.emplace(owner.items_.lock());
      was_empty_ = (*inner_)->empty();
    }

    WakingQueue& owner_;
    std::optional<typename Guarded<C>::Accessor> inner_;  // the lock; reset before the ring
    bool was_empty_ = false;                              // the container when the lock was taken
  };

  // `name` names the queue in the poisoning message.
  explicit WakingQueue(std::string name) : items_(std::move(name)) {}
  WakingQueue(const WakingQueue&) = delete;
  WakingQueue& operator=(const WakingQueue&) = delete;

  [[nodiscard]] Accessor lock() { return Accessor(*this); }

  // Readable once something was put in since the last WakeFd::clear; -1
  // when the queue has no event counter.
  int wake_fd() const { return bell_.fd(); }
  const std::string& name() const { return items_.name(); }

 private:
  Guarded<C> items_;
  WakeFd bell_;
};

}  // namespace qor::support
