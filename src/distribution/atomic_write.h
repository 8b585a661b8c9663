#pragma once
// Whole-document writes of the installation's state files: a reader sees the
// old document or the new one, never a part.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "distribution/error.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"

namespace qor::dist {

// What the temporary name is made from; injectable so tests can pin them.
struct WriteFacts {
  std::chrono::system_clock::time_point now;
  std::uint32_t pid = 0;
};

// The current process id and system clock.
WriteFacts current_write_facts();

// The temporary path of a write: `target` with its extension replaced by
// "pending-<pid>-<nanoseconds since 1970, in steps of 100>".
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, const WriteFacts& facts);

// Writes `value` as compact JSON to `target`, a path below the opened root
// `tree`: refuses a target that is a symbolic link ("release_path_is_link")
// and a clock before 1970 ("invalid_system_time") before creating anything,
// then creates the temporary file exclusively in the target's folder (below
// the root, links never followed), writes, flushes to disk and renames it
// over the target; the target's old file is never opened, so a hard link to
// it keeps its bytes. Other failures carry the operating system's text; a
// temporary file whose write or rename failed is removed again (one already
// under the temporary name is left alone and fails the write).
Result<void> write_json_atomic(const support::BeneathDir& tree, const std::filesystem::path& target,
                               const support::json::Value& value);

// The same for text already serialised, with the given facts.
Result<void> write_text_atomic(const support::BeneathDir& tree, const std::filesystem::path& target,
                               std::string_view text, const WriteFacts& facts);

}  // namespace qor::dist
