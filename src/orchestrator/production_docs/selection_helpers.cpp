/*
 * Each function makes one pass over the list it is given and builds a fresh result. The two task
 * conversions copy fields and turn the state into its codec word; the two "latest" functions share
 * one selection loop and differ only in the key they read. The file description stops at the first
 * error and returns no partial list, whereas the menu search goes on past candidates that do not
 * fit.
 */
#include "orchestrator/production_docs/selection_helpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "support/fs/beneath_root.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

// Names every state and has no `default`, so a compiler that warns about enum switches can point
// at a newly added state. The final return covers values outside the enumerators.
bool download_still_active(TaskState state) {
  switch (state) {
    case TaskState::queued:
    case TaskState::preparing:
    case TaskState::running:
    case TaskState::waiting_for_input:
    case TaskState::paused:
      return true;
    case TaskState::succeeded:
    case TaskState::succeeded_with_warnings:
    case TaskState::failed:
    case TaskState::cancelled:
      return false;
  }
  return false;
}

// The view points into the string held by `document`, so it must not outlive or span a change of
// that document. Anything but a string reads as empty text, which sorts before all other texts.
std::string_view member_text(const codec::Value& document, std::string_view key) {
  const codec::Value& v = codec::member_or_null(document, key);
  if (!v.is_string()) return {};
  return v.get_ref<const std::string&>();
}

// Moves the winner out of the caller's vector, leaving a moved-from element behind; both callers
// own their list by value, so nobody else sees that.
std::optional<codec::Value> latest_by(std::vector<codec::Value>& documents, std::string_view key) {
  if (documents.empty()) return std::nullopt;
  std::size_t choice = 0;
  // `<=` lets a later equal text take over: for "03-01", "03-02", "03-02" the choice goes 0, 1, 2.
  // With `<` it would stay at 1.
  for (std::size_t i = 1; i < documents.size(); ++i) {
    // std::string_view compares as unsigned bytes, so the order is the byte order.
    if (member_text(documents[choice], key) <= member_text(documents[i], key)) choice = i;
  }
  return std::move(documents[choice]);
}

}  // namespace

std::vector<OverlayTaskCard> to_overlay_task_cards(const std::vector<StoredTask>& tasks) {
  std::vector<OverlayTaskCard> cards;
  cards.reserve(tasks.size());
  for (const StoredTask& task : tasks) {
    cards.push_back({task.task_id, std::string(codec::word(task.state)), task.correlation_id});
  }
  return cards;
}

std::vector<OverlayDownloadProgress> to_active_download_progress(const std::vector<StoredTask>& tasks) {
  std::vector<OverlayDownloadProgress> rows;
  for (const StoredTask& task : tasks) {
    // The hyphen is part of the prefix, so an id of just "dl" is no download.
    if (!task.task_id.starts_with("dl-") || !download_still_active(task.state)) continue;
    rows.push_back({task.correlation_id, std::string(codec::word(task.state)), task.updated_at});
  }
  return rows;
}

std::optional<codec::Value> latest_by_created_at(std::vector<codec::Value> documents) {
  return latest_by(documents, "createdAt");
}

std::optional<codec::Value> latest_by_finished_at(std::vector<codec::Value> records) {
  return latest_by(records, "finishedAt");
}

std::expected<std::vector<TreeFileStat>, std::error_code> stat_tree_files(
    const support::BeneathDir& tree, const std::vector<std::string>& relative_paths) {
  std::vector<TreeFileStat> out;
  out.reserve(relative_paths.size());
  for (const std::string& relative : relative_paths) {
    // Examined below the root: a link is described as itself, never as its
    // target, and a link on the way is ELOOP.
    auto found = tree.status(relative);
    // Two different failures: a lookup error passes on its errno, while an empty result means that
    // nothing is there and becomes ENOENT. Both use the generic category, so callers can compare
    // them alike.
    if (!found) return std::unexpected(std::error_code(found.error().error_number, std::generic_category()));
    if (!found->has_value()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    const struct stat& st = **found;
    TreeFileStat entry;
    // Only the reported path is rewritten; the lookup above used the raw bytes. A backslash is a
    // single ASCII byte, so replacing it after the conversion cannot damage a multi-byte
    // character.
    entry.path = support::to_utf8_lossy(relative);
    std::replace(entry.path.begin(), entry.path.end(), '\\', '/');
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.modified = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<FaceTrackingMenu> find_face_tracking_candidate(const std::vector<FaceTrackingMenu>& menus,
                                                             std::string_view menu_id,
                                                             const std::vector<PreparedSource>& sources) {
  for (const FaceTrackingMenu& menu : menus) {
    // A menu with the right id but no matching import does not end the search, since a later menu
    // may carry the same id. Likewise, several sources with the same id are each tried.
    if (menu.id != menu_id) continue;
    for (const PreparedSource& source : sources) {
      if (source.source_id != menu.source_id) continue;
      if (std::ranges::find(source.asset_paths, menu.script_path) != source.asset_paths.end()) return menu;
    }
  }
  return std::nullopt;
}

}  // namespace qor::orchestrator
