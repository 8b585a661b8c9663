#include "project-manager/vpm/kept_copies.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "project-manager/vpm/vpm_files.h"
#include "support/json/json.h"
#include "support/test_hold.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;

constexpr std::string_view kMarkerSuffix = ".unnamed";

std::string marker_of(const std::string& slot_name) { return slot_name + std::string(kMarkerSuffix); }

// Whether the entry `entry` of the slot folder is exactly what the
// installer put there: a folder the record describes (device and inode)
// whose stamp, .meta files aside, is still the record's copy stamp.
bool kept_copy_is_ours(const support::BeneathDir& slot, const std::string& entry, const std::optional<InstallRecord>& record) {
  if (!record) return false;
  auto copy = slot.open_folder(entry);
  if (!copy || !record_is_of(*record, *copy)) return false;
  const auto stamp = tree_stamp(*copy, true);
  return stamp && *stamp == record->copy_stamp;
}

// Deletes the slot `name` of `keep` and its marker; the marker first, so a
// kill meanwhile leaves only what was ours, unmarked.
void delete_slot(const support::BeneathDir& keep, const std::string& name) {
  (void)keep.remove_entry(marker_of(name));
  (void)keep.remove_tree(name);
}

// Removes the slot `name` of `keep` only while it is empty (rmdir, which
// refuses a folder anything has moved into since it was looked at), then its
// marker; a slot that is not empty keeps both, and is named by a later answer.
void drop_empty_slot(const support::BeneathDir& keep, const std::string& name) {
  if (keep.remove_entry(name)) (void)keep.remove_entry(marker_of(name));
}

void settle(const support::BeneathDir& keep, const std::string& slot_name, const support::BeneathDir& slot,
            const std::string& entry, const std::string& package_id, const std::string& legacy_path,
            const std::optional<InstallRecord>& record, std::vector<KeptCopy>& kept) {
  if (legacy_path.empty() && kept_copy_is_ours(slot, entry, record)) {
    delete_slot(keep, slot_name);
    return;
  }
  kept.push_back({package_id, std::string(kKeptCopiesFolder) + "/" + slot_name + "/" + entry, legacy_path});
}

std::string text_member(const Value& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<KeptSlot, std::string> make_kept_slot(const support::BeneathDir& root, const std::string& entry,
                                                    const std::string& package_id, const std::string& legacy_path) {
  const std::string what = package_id.empty() ? legacy_path : package_id;
  auto keep = root.make_folders(kKeptCopiesFolder);
  if (!keep) return std::unexpected("keeping " + what + " in " + std::string(kKeptCopiesFolder) + ": " + keep.error().message);
  auto slot = keep->make_unique_folder("copy-", 0755);
  if (!slot) return std::unexpected("keeping " + what + " in " + std::string(kKeptCopiesFolder) + ": " + slot.error().message);
  Value marker = Value::object();
  if (!package_id.empty()) marker["packageId"] = package_id;
  if (!legacy_path.empty()) marker["legacyPath"] = legacy_path;
  marker["entry"] = entry;
  // Without its marker a slot would be named by no later answer: nothing
  // moves into it until the marker is there.
  if (auto written = keep->write_file(marker_of(slot->name), support::json::write_compact(marker) + "\n", 0644, false);
      !written) {
    (void)keep->remove_entry(slot->name);
    return std::unexpected("keeping " + what + " in " + std::string(kKeptCopiesFolder) + ": " + written.error().message);
  }
  return KeptSlot{std::move(*keep), std::move(*slot), entry, package_id, legacy_path};
}

void drop_kept_slot(const KeptSlot& slot) { drop_empty_slot(slot.keep, slot.slot.name); }

void drop_slot_of_own_build(const KeptSlot& slot, const support::BeneathDir& built) {
  struct stat own {};
  if (::fstat(built.fd(), &own) != 0) return;
  const auto there = slot.slot.folder.status(slot.entry);
  if (!there || !*there || !S_ISDIR((*there)->st_mode) || (*there)->st_dev != own.st_dev ||
      (*there)->st_ino != own.st_ino)
    return;
  delete_slot(slot.keep, slot.slot.name);
}

void settle_kept_slot(const KeptSlot& slot, const std::optional<InstallRecord>& record, std::vector<KeptCopy>& kept) {
  settle(slot.keep, slot.slot.name, slot.slot.folder, slot.entry, slot.package_id, slot.legacy_path, record, kept);
}

std::expected<void, std::string> move_aside(const support::BeneathDir& root, const std::string& target,
                                            const std::string& name, const std::string& package_id,
                                            const std::string& legacy_path, const std::optional<InstallRecord>& record,
                                            std::vector<KeptCopy>& kept, std::string_view hold) {
  auto slot = make_kept_slot(root, name, package_id, legacy_path);
  if (!slot) return std::unexpected(slot.error());
  if (auto moved = root.rename(target, slot->place()); !moved) {
    drop_kept_slot(*slot);
    return std::unexpected("removing " + (root.path() / target).string() + ": " + std::strerror(moved.error().error_number));
  }
  if (!hold.empty()) support::test_hold(hold);
  settle_kept_slot(*slot, record, kept);
  return {};
}

void settle_unnamed(const support::BeneathDir& root, std::vector<KeptCopy>& kept) {
  auto keep = root.open_folder(kKeptCopiesFolder);
  if (!keep) return;
  auto entries = keep->list();
  if (!entries) return;
  for (const support::BeneathEntry& e : *entries) {
    if (e.type != support::BeneathEntryType::regular || !e.name.ends_with(kMarkerSuffix)) continue;
    const std::string slot_name = e.name.substr(0, e.name.size() - kMarkerSuffix.size());
    auto text = read_project_file(*keep, e.name, 64 * 1024);
    if (!text) continue;
    auto marker = support::json::parse(*text);
    if (!marker || !marker->is_object()) continue;
    const std::string package_id = text_member(*marker, "packageId");
    const std::string legacy_path = text_member(*marker, "legacyPath");
    const std::string entry = text_member(*marker, "entry");
    const auto slot_status = keep->entry_status(slot_name);
    if (!slot_status && slot_status.error().error_number == ENOENT) {
      (void)keep->remove_entry(e.name);
      continue;
    }
    if (!slot_status || !S_ISDIR(slot_status->st_mode)) continue;
    auto slot = keep->open_folder(slot_name);
    if (!slot) continue;
    auto inside = slot->list();
    if (!inside) continue;
    if (inside->empty()) {
      drop_empty_slot(*keep, slot_name);
      continue;
    }
    // A marker of another shape: what the slot holds is named as it is.
    const std::string held = entry.empty() || inside->size() != 1 || inside->front().name != entry ? std::string() : entry;
    if (held.empty()) {
      for (const support::BeneathEntry& in : *inside)
        kept.push_back({package_id, std::string(kKeptCopiesFolder) + "/" + slot_name + "/" + in.name,
                        package_id.empty() && legacy_path.empty() ? in.name : legacy_path});
      continue;
    }
    const auto record = package_id.empty() ? std::nullopt : read_install_record(root, package_id);
    settle(*keep, slot_name, *slot, held, package_id, legacy_path, record, kept);
  }
}

void forget_named_folders(const support::BeneathDir& root, const std::vector<std::string>& folders) {
  if (folders.empty()) return;
  auto keep = root.open_folder(kKeptCopiesFolder);
  if (!keep) return;
  const std::string prefix = std::string(kKeptCopiesFolder) + "/";
  for (const std::string& folder : folders) {
    // The slot is the name after the last kept-packages folder of the text.
    const std::size_t at = folder.rfind(prefix);
    if (at == std::string::npos || (at > 0 && folder[at - 1] != '/')) continue;
    const std::string rest = folder.substr(at + prefix.size());
    const std::size_t cut = rest.find('/');
    if (cut == std::string::npos || !rest.starts_with("copy-")) continue;
    (void)keep->remove_entry(marker_of(rest.substr(0, cut)));
  }
}

void forget_named(const support::BeneathDir& root, const std::vector<KeptCopy>& kept) {
  std::vector<std::string> folders;
  for (const KeptCopy& k : kept) folders.push_back(k.folder);
  forget_named_folders(root, folders);
}

}  // namespace qor::pm::vpm
