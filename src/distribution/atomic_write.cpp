/*
 * Writes a text document by way of a temporary file that takes the target's name only once it is
 * complete. The caller passes the clock reading and process id in as facts, so the temporary name
 * depends on nothing but the arguments. Each failure returns before the final step, leaving the
 * target as it was.
 */
#include "distribution/atomic_write.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "distribution/file_io.h"
#include "support/fs/atomic_file.h"

namespace qor::dist {

WriteFacts current_write_facts() {
  return WriteFacts{std::chrono::system_clock::now(), static_cast<std::uint32_t>(::getpid())};
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, const WriteFacts& facts) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(facts.now.time_since_epoch()).count();
  // The clock is taken at 100-nanosecond resolution.
  const long long rounded = (ns / 100) * 100;
  std::filesystem::path temp = target;
  // With pid 42 and 1234567 ns, state.json gives state.pending-42-1234500. Two targets that differ
  // only in extension get the same name from the same facts.
  temp.replace_extension(fmt::format("pending-{}-{}", facts.pid, rounded));
  return temp;
}

Result<void> write_text_atomic(const support::BeneathDir& tree, const std::filesystem::path& target,
                               std::string_view text, const WriteFacts& facts) {
  if (entry_kind_below(tree, target) == EntryKind::link) return std::unexpected(Error("release_path_is_link"));
  if (facts.now.time_since_epoch().count() < 0) return std::unexpected(Error("invalid_system_time"));
  const std::filesystem::path temp = atomic_temp_path(target, facts);
  auto name = below(tree, target);
  if (!name) return std::unexpected(name.error());
  // A link that takes the target's place after the check above refuses the
  // rename too, so the link is never replaced behind a reader's back.
  const support::BeneathWriteOptions how{.mode = 0644, .sync = true, .temporary_name = temp.filename().string(),
                                         .refuse_link = true};
  auto file = tree.create_file(*name, how);
  if (!file) return std::unexpected(beneath_error_text(file.error(), temp));
  // Returning here skips finish(), the step that puts the file under the target's name.
  if (const int err = support::write_all(file->get(), text); err != 0) {
    return std::unexpected(os_error_text(err, temp));
  }
  if (auto done = file->finish(); !done) return std::unexpected(beneath_error_text(done.error(), target));
  return {};
}

}  // namespace qor::dist
