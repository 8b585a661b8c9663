#pragma once
// An unbounded multi-producer, single-consumer channel between threads.
// Senders never block; the receiver waits with a deadline. When every sender
// is gone the receiver sees `disconnected` once the queue is drained.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qor::support {

template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    int senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      std::lock_guard<std::mutex> lock(s_->mutex);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!s_) return;
      std::lock_guard<std::mutex> lock(s_->mutex);
      if (--s_->senders == 0) s_->ready.notify_all();
    }
    // False when the receiver has gone; the item is dropped then.
    bool send(T item) {
      std::lock_guard<std::mutex> lock(s_->mutex);
      if (s_->receiver_gone) return false;
      s_->items.push_back(std::move(item));
      s_->ready.notify_one();
      return true;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  enum class Status { item, timeout, disconnected };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->receiver_gone = true;
    }
    // Waits at most `timeout` for the next item.
    Status receive(T& out, std::chrono::milliseconds timeout) {
      std::unique_lock<std::mutex> lock(s_->mutex);
      s_->ready.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (!s_->items.empty()) {
        out = std::move(s_->items.front());
        s_->items.pop_front();
        return Status::item;
      }
      return s_->senders == 0 ? Status::disconnected : Status::timeout;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace qor::support
