#pragma once
// Files written in a row whose data is made durable together: each file's
// write-back starts as it is added (so the disk works on it while the next
// is written) or, for a file added with a late start, with the other such
// files in one pass at wait_all; wait_all then waits for every one of them. What the
// wait is (a full fdatasync, or only the pages' write where one later fsync
// commits the rest) is the caller's choice. Used by the warehouse's writers
// of many files: the ZIP expansion's members and the intake's copies.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/owned_fd.h"

namespace qor::acquisition {

// A test seam asked, when set, before each wait for the disk with the text
// naming what is waited for; true makes that wait fail as a failing disk
// would (EIO).
using FlushFault = std::function<bool(std::string_view what)>;

// The descriptors that the warehouse's writers of many files (every intake
// and every expansion of the process, however many run at once) hold open
// between a file's write and its flush: together at most half of the
// process's soft limit (RLIMIT_NOFILE, read afresh by each writer as it
// starts; 512 of the usual 1,024), so that the process, with all else it
// holds, stays well under its limit however many run side by side. A writer
// takes one for each file or folder it will hold (an intake before it opens
// them, an expansion as it adds a file), and one that finds the share spent
// first flushes and closes what it holds; a writer that holds nothing always
// takes what its next file needs (so each makes progress, going past the
// share by at most one file and its folder per writer).
class DescriptorShare {
 public:
  // The share of the process.
  static DescriptorShare& process();
  // Reads the limit afresh (each writer, as it starts).
  void read_limit();
  // Test seam: when set, the share's size in place of half the limit.
  static std::optional<std::size_t> size_for_tests;

  // Takes `n` when that many are left; false, taking nothing, when not.
  bool try_take(std::size_t n);
  // Takes `n` whatever is left (for a writer that holds nothing).
  void take(std::size_t n) { taken_.fetch_add(n); }
  void give(std::size_t n) { taken_.fetch_sub(n); }
  std::size_t taken() const { return taken_.load(); }

 private:
  std::atomic<std::size_t> size_{512};
  std::atomic<std::size_t> taken_{0};
};

class HeldWrites {
 public:
  // At most this many files are held open, and no more than the process's
  // DescriptorShare allows: adding one more first waits for and closes those
  // held, so a long row never runs out of descriptors.
  static constexpr std::size_t MAX_OPEN = 256;
  // The most files a caller that keeps them open (keep_open) may hold; such
  // a caller takes each file's descriptor from the DescriptorShare itself,
  // before it opens the file, and gives them back once they are closed.
  static constexpr std::size_t MAX_KEPT = 512;

  // `wait` waits for one file (support::wait_written_back or
  // support::wait_pages_written; never null); `fault` (read at each wait,
  // so a seam set later is seen) outlives this object. With `keep_open`
  // the files stay open after wait_all, until close_all() or drop(), for a
  // caller that then checks that the names it gave them lead to them (a
  // file held open keeps its inode, which no other file can then take);
  // add then never waits on its own, and the caller holds at most MAX_KEPT.
  HeldWrites(int (*wait)(int), const FlushFault& fault, bool keep_open = false)
      : wait_(wait), fault_(fault), keep_open_(keep_open) {
    if (!keep_open_) DescriptorShare::process().read_limit();
  }
  ~HeldWrites() { drop(); }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  // Starts the write-back of `file` and holds it; `what` names it to the
  // seam. With `late_start` the write-back starts only in wait_all, with
  // every other file added so: for small files, whose start of their own
  // right after their write costs more than the overlap gains. 0, or the
  // errno of the write-back start or of a wait it made.
  int add(support::OwnedFd file, std::string what, bool late_start = false);

  // Starts the write-back of every file added with a late start, then waits
  // for every held file's data, in the order they were added, and closes it
  // (unless kept open); stops at the first failure (the rest are closed
  // unwaited, kept ones too). 0, or that failure's errno (a failed close's
  // too).
  int wait_all();

  // Closes every held file (for kept files, once they were waited for):
  // 0, or the first failed close's errno.
  int close_all();

  // Closes every held file without waiting for it (for files given up).
  void drop() {
    held_.clear();
    give_back();
  }

  std::size_t held() const { return held_.size(); }
  // The `i`th file held, in the order added (i < held()).
  int file(std::size_t i) const { return held_[i].file.get(); }

 private:
  struct Held {
    support::OwnedFd file;
    std::string what;  // for the seam
    bool started;      // its write-back started at add
  };
  // Gives the share back what this row took for the files it held.
  void give_back();

  int (*wait_)(int);          // never null
  const FlushFault& fault_;   // outlives this object
  bool keep_open_;            // wait_all leaves the files open and held
  std::vector<Held> held_;    // write-back started, not yet waited for
  std::size_t taken_ = 0;     // descriptors taken from the process's share (not with keep_open)
};

}  // namespace qor::acquisition
