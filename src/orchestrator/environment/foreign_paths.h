#pragma once
// What stands at a path of another program's (Steam's libraries, Unity Hub's
// editors, a runtime's folder), links followed as that program follows them:
// the observations only ask whether a file or a folder is there.

#include <sys/stat.h>

#include <string>

#include "support/fs/foreign_files.h"

namespace qor::orchestrator {

// Whether `path` names anything (links followed); a failure to tell is "no".
inline bool foreign_exists(const std::string& path) {
  if (path.empty()) return false;
  auto st = support::foreign_status(path);
  return st && st->has_value();
}

// Whether `path` is a regular file (links followed).
inline bool foreign_is_file(const std::string& path) {
  if (path.empty()) return false;
  auto st = support::foreign_status(path);
  return st && st->has_value() && S_ISREG((*st)->st_mode);
}

// Whether `path` is a folder (links followed).
inline bool foreign_is_folder(const std::string& path) {
  if (path.empty()) return false;
  auto st = support::foreign_status(path);
  return st && st->has_value() && S_ISDIR((*st)->st_mode);
}

}  // namespace qor::orchestrator
