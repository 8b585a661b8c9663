#include "acquisition/warehouse/held_writes.h"

#include <cerrno>

#include "support/fs/fd_io.h"

namespace qor::acquisition {

int HeldWrites::add(support::OwnedFd file, std::string what, bool late_start) {
  if (!late_start) {
    if (const int e = support::start_write_back(file.get()); e != 0) return e;
  }
  held_.push_back({std::move(file), std::move(what), !late_start});
  return keep_open_ || held_.size() < MAX_OPEN ? 0 : wait_all();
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
  if (!keep_open_ || failure != 0) held_.clear();
  return failure;
}

int HeldWrites::close_all() {
  int failure = 0;
  for (auto& held : held_) {
    if (const int e = held.file.close(); e != 0 && failure == 0) failure = e;
  }
  held_.clear();
  return failure;
}

}  // namespace qor::acquisition
