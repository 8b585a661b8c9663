#include "acquisition/warehouse/held_writes.h"

#include <sys/resource.h>

#include <cerrno>

#include "support/fs/fd_io.h"

namespace qor::acquisition {

std::optional<std::size_t> DescriptorShare::size_for_tests;

DescriptorShare& DescriptorShare::process() {
  static DescriptorShare share;
  return share;
}

void DescriptorShare::read_limit() {
  std::size_t size = 512;
  if (size_for_tests) {
    size = *size_for_tests;
  } else if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    size = static_cast<std::size_t>(limit.rlim_cur / 2);
  }
  size_.store(size);
}

bool DescriptorShare::try_take(std::size_t n) {
  std::size_t taken = taken_.load();
  do {
    if (taken + n > size_.load()) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + n));
  return true;
}

void HeldWrites::give_back() {
  if (taken_ != 0) DescriptorShare::process().give(taken_);
  taken_ = 0;
}

int HeldWrites::add(support::OwnedFd file, std::string what, bool late_start) {
  if (!keep_open_) {
    // The file is open already: a row whose share is spent makes room by
    // flushing and closing what it holds, then takes its one descriptor.
    DescriptorShare& share = DescriptorShare::process();
    if (!held_.empty() && (held_.size() >= MAX_OPEN || !share.try_take(1))) {
      if (const int e = wait_all(); e != 0) return e;
      share.take(1);
    } else if (held_.empty()) {
      share.take(1);
    }
    ++taken_;
  }
  if (!late_start) {
    if (const int e = support::start_write_back(file.get()); e != 0) {
      if (!keep_open_) {
        --taken_;
        DescriptorShare::process().give(1);
      }
      return e;
    }
  }
  held_.push_back({std::move(file), std::move(what), !late_start});
  return 0;
}

int HeldWrites::wait_all() {
  int failure = 0;
  // The late starts in a row first, so that the disk has them all while the
  // waits below go through the files one by one.
  for (auto& held : held_) {
    if (held.started) continue;
    if (const int e = support::start_write_back(held.file.get()); e != 0) {
      failure = e;
      break;
    }
    held.started = true;
  }
  for (auto& held : held_) {
    if (failure == 0) {
      if (fault_ && fault_(held.what)) {
        failure = EIO;
      } else if (const int e = wait_(held.file.get()); e != 0) {
        failure = e;
      }
    }
    if (keep_open_ && failure == 0) continue;
    if (const int e = held.file.close(); e != 0 && failure == 0) failure = e;
  }
  if (!keep_open_ || failure != 0) {
    held_.clear();
    give_back();
  }
  return failure;
}

int HeldWrites::close_all() {
  int failure = 0;
  for (auto& held : held_) {
    if (const int e = held.file.close(); e != 0 && failure == 0) failure = e;
  }
  held_.clear();
  give_back();
  return failure;
}

}  // namespace qor::acquisition
