#pragma once
// Looks at many names below one open folder in one go: a walk that lists a
// folder and visits what it found, and a listing that reads the metadata of
// thousands of stored files. Both build on BeneathDir (beneath_root.h) and
// follow no link that the look itself judged: a name is a folder to enter
// only when it was seen as a real folder, never through a link.
//
// Every call runs on the caller's thread and blocks only on the file system.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/fs/beneath_root.h"

namespace qor::support {

// The metadata of many names below one root, for a caller that looks at each
// of them once (the stored copies of a library listing) where
// BeneathDir::status would resolve every folder on the way again for each
// name (an openat2, an fstatat and a close per name).
//
// The root's own entries are listed once, when the look is made: a name whose
// folder is an entry of the root that the listing saw as a real folder is
// then looked at with one fstatat from the root's descriptor, the last name
// not followed (AT_SYMLINK_NOFOLLOW). A name deeper down opens its folder
// once per distinct folder (BeneathDir::open_folder: no link on the way),
// kept while the look lasts (at most 64 at a time), and costs one fstatat
// there. A name whose first folder the listing did not see as a real folder
// (a link, a file, an entry made after the listing), and any look that
// fails but for a missing name, is looked at by BeneathDir::status itself.
//
// Answers are BeneathDir::status's for the same name: the metadata of the
// name itself (a link reported as a link), nothing when the last name or a
// folder on the way is missing, ELOOP for a link on the way, EINVAL for a
// name that is absolute, empty or climbs with "..". The one difference lies
// in time: a first folder is judged when the look is made, so a real folder
// that is replaced by a link after that and before its names are looked at
// is passed by the fstatat, which reads the metadata of what the link leads
// to (nothing is opened, read or written through it). A look is meant to
// last one listing: make a new one for the next.
//
// Not for use from several threads at once (it fills its folder cache).
class BeneathLook {
 public:
  // Lists `root` (kept by reference: it must outlive the look). A root that
  // cannot be listed leaves every name to BeneathDir::status.
  explicit BeneathLook(const BeneathDir& root);
  BeneathLook(const BeneathLook&) = delete;
  BeneathLook& operator=(const BeneathLook&) = delete;

  std::expected<std::optional<struct stat>, BeneathError> status(std::string_view relative);

 private:
  // Lookups by a view of the name, with no copy made.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  using Names = std::unordered_set<std::string, NameHash, std::equal_to<>>;

  const BeneathDir& root_;  // outlives the look
  Names root_folders_;      // root entries seen as real folders when the look was made
  // Deeper folders opened so far, by their path below the root; at most
  // kMaxDeeper at a time (the whole cache is dropped when it is full), so a
  // listing of many deep folders never holds a descriptor for each.
  std::unordered_map<std::string, BeneathDir, NameHash, std::equal_to<>> deeper_;
  static constexpr std::size_t kMaxDeeper = 64;
};

}  // namespace qor::support
