/*
 * Brings one delivered file from the staging area into the warehouse, either as a new item or over
 * the bytes of an existing copy. The runner checks the source and the delivery, settles the
 * target, writes and verifies a copy beside it, renames that copy into place and records it in the
 * store. Up to the rename a failure leaves the target's bytes alone; after it, a store refusal is
 * answered by undoing the swap. A guard on the stack holds the temporary names, so the return
 * paths share one cleanup. The staged download is deleted last, once the store has accepted the
 * new digest.
 */
#include "acquisition/library_download/staged_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "acquisition/warehouse/artifact_inspection.h"
#include "acquisition/warehouse/fs_checks.h"
#include "bdl-store/download_events.h"
#include "bdl-store/managed_files.h"
#include "bdl-store/products.h"
#include "support/fs/beneath_root.h"
#include "support/text.h"
#include "support/time.h"

namespace qor::acquisition {

namespace {

using Fail = std::unexpected<std::string>;

Fail staged_fail(std::string_view code) { return Fail(std::string(code)); }

// Removes what one call left beside the target when it returns, whatever
// the outcome; every removal error is ignored. Removals go through the item's
// folder opened below the warehouse root, so a link is removed as a name.
struct StagingGuard {
  // Both temporary files sit in the target's own folder, so the swap and its rollback are renames
  // within one folder.
  fs::path new_path;
  fs::path old_path;
  fs::path item_folder;
  // Set through a reference by copy_into_new once the file exists, so a name this call did not
  // create is not removed.
  bool remove_new = false;
  bool remove_old = false;
  bool remove_folder = false;
  // Overrides remove_old when the backup must outlive the call, as after a failed rollback.
  bool keep_old = false;
  std::optional<support::BeneathDir> root;    // the warehouse root, once opened
  std::optional<support::BeneathDir> folder;  // the item's folder below it, once opened
  std::string folder_relative;                // the item's folder relative to the root

  std::string new_name() const { return new_path.filename().string(); }
  std::string old_name() const { return old_path.filename().string(); }

  ~StagingGuard() {
    // The files go before the folder, because the folder can only be removed once it is empty.
    // After a successful swap the new name has been renamed away, so this removal finds nothing
    // and its error is dropped.
    if (folder && remove_new) (void)folder->remove_entry(new_name());
    if (folder && remove_old && !keep_old) (void)folder->remove_entry(old_name());
    if (root && remove_folder) (void)root->remove_entry(folder_relative);  // only while empty
  }
};

bool reserved_device_stem(std::string_view name) {
  // Only the part before the first dot counts, so "CON.tar.gz" gives "CON" and is reserved.
  // Without a dot, find returns npos and the whole name is the stem.
  const std::string stem = support::to_ascii_uppercase(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto p : plain) {
    if (stem == p) return true;
  }
  // COM1 to COM9 and LPT1 to LPT9 match; "COM0" and "COM10" do not, the first by its digit and the
  // second by its length.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// Slash and backslash are absent from the set because stored_file_name has already cut the name at
// its last separator.
bool forbidden_name_char(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Plain char may be signed, which would make 0xC2 negative and let the comparisons below go
    // wrong.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// Copies the regular file `from_name` of `from` (no link followed) into the
// new file `name` of `folder` and flushes it; the bytes copied.
std::expected<std::uint64_t, std::error_code> copy_into_new(const support::BeneathDir& from, std::string_view from_name,
                                                            const support::BeneathDir& folder, const std::string& name,
                                                            bool& created) {
  // The destination is created before the source is opened, so a missing or unreadable source
  // still leaves an empty file. The flag set right after tells the guard to remove it.
  auto out = folder.create_new(name, 0644);
  if (!out) return std::unexpected(std::error_code(out.error().error_number, std::generic_category()));
  created = true;
  auto in = open_regular_below(from, from_name);
  if (!in) return std::unexpected(in.error());
  auto copied = copy_stream(in->get(), out->get());
  if (!copied) return copied;
  // Closing by hand lets a write error that only shows at close fail the copy instead of being
  // lost in a destructor.
  if (const int e = out->close(); e != 0) return std::unexpected(std::error_code(e, std::generic_category()));
  return copied;
}

}  // namespace

// Uniqueness rests on the clock alone, which is why the runner insists on making a fresh folder
// for the id.
std::string new_warehouse_item_id() { return "whi-" + nanos_hex(16); }

std::string stored_file_name(std::string_view suggested, std::int64_t downloadable_id) {
  std::string name(suggested);
  // Both separators count, so "dir\sub/Pack.zip" becomes "Pack.zip". A name that ends in a
  // separator becomes empty and takes the fallback.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // The empty test must come first, since back() needs a character. The limit of 180 counts bytes,
  // not letters. Names starting with ".qor-" are refused in any case because the runner's
  // temporary files use that prefix.
  const bool keep = !name.empty() && name.size() <= 180 && name.back() != ' ' && name.back() != '.' &&
                    !support::starts_with_ignore_ascii_case(name, ".qor-") && !reserved_device_stem(name) &&
                    !forbidden_name_char(name);
  if (keep) return name;
  return "file-" + std::to_string(downloadable_id) + ".bin";
}

std::expected<std::optional<bdl::ArtifactCopy>, std::string> find_replacement_target(
    bdl::BdlStore& store, const library_download::File& file) {
  // An empty optional is a success that means "make a new item"; only a file that names a copy can
  // fail here.
  if (!file.copy_id) return std::nullopt;
  if (!file.entry_id) return staged_fail("replacement_target_conflict");
  auto copies = bdl::list_artifact_copies(store, *file.entry_id);
  if (!copies) return staged_fail("store_failed");
  if (!file.expected_sha256) return staged_fail("replacement_target_conflict");
  // The digest is compared with the store's record, not with the bytes on disk, which the runner
  // checks later. The search stops at the first matching id, so a copy with the wrong role or
  // digest ends as a conflict.
  for (const auto& c : *copies) {
    if (c.copy_id != *file.copy_id) continue;
    if (c.role == bdl::ArtifactRole::original && c.artifact_sha256 == *file.expected_sha256) return c;
    break;
  }
  return staged_fail("replacement_target_conflict");
}

bool clean_staged_download(const support::RootName& staging_root, const fs::path& staged, const fs::path& target,
                           const std::string& artifact_sha256) {
  // Compares the path texts after normalizing, so "a/./b" equals "a/b". Without this check a
  // staged path equal to the target would delete the copy just stored.
  if (fs::path(staged.c_str()).lexically_normal() == fs::path(target.c_str()).lexically_normal()) return false;
  // Looked at and removed below the staging root by its names, none followed as a link.
  auto found = check_staged_path(staged, staging_root);
  if (!found) return false;
  // Bytes that changed since the inspection no longer match the digest, and such a file is left in
  // place.
  auto digest = inspect_artifact_below(found->staging, found->relative);
  if (!digest || *digest != artifact_sha256) return false;
  // The kind is looked up again right before the removal, so a name that is no longer a regular
  // file stays.
  auto now = found->staging.status(found->relative);
  if (!now || !*now || !S_ISREG((*now)->st_mode)) return false;
  return found->staging.remove_entry(found->relative).has_value();
}

std::expected<StagedFileOutcome, std::string> run_staged_file(bdl::BdlStore& store,
                                                              const support::RootName& warehouse_root,
                                                              const support::RootName& staging_root,
                                                              const std::string& batch_id,
                                                              const std::string& product_id,
                                                              const library_download::File& file,
                                                              const RunnerHooks& hooks) {
  // Polled after the inspection, after the copy check and after the progress report. It is not
  // polled once the rename is done, so a cancellation cannot stop between the swap and the store
  // write.
  auto cancelled = [&] { return hooks.cancelled && hooks.cancelled(); };

  // The source and the delivery.
  auto product = bdl::find_product_for_downloadable(store, file.downloadable_id);
  if (!product) return staged_fail("store_failed");
  // A downloadable without a product and one that now belongs to another product give the same
  // code.
  if (!*product || **product != product_id) return staged_fail("source_changed");
  if (!file.download_id) return staged_fail("delivery_not_persisted");
  auto delivery = bdl::completed_transfer(store, *file.download_id);
  if (!delivery || !*delivery) return staged_fail("delivery_not_persisted");
  const bdl::CompletedTransfer transfer = **delivery;
  DeliveryIntakeConfig config;
  config.store = &store;
  auto inspected = ingest_delivered_download(config, transfer.staging_key, *file.download_id, staging_root);
  if (!inspected) return staged_fail("inspection_failed");
  // A rejection comes in two forms: this alternative, for instance for an oversized file, and an
  // artifact whose state is rejected. This test must precede std::get, which would throw on the
  // other alternative.
  if (std::holds_alternative<IngestRejected>(*inspected)) return staged_fail("inspection_rejected");
  const bdl::LocalArtifact artifact = std::get<bdl::LocalArtifact>(*inspected);
  if (artifact.inspection_state == bdl::ArtifactInspectionState::rejected) return staged_fail("inspection_rejected");
  if (cancelled()) return staged_fail("cancelled");

  // The target, reached below the warehouse root with no name followed as a link.
  auto made_root = support::open_or_make_root(warehouse_root);
  if (!made_root) return staged_fail("file_io_failed");
  auto target_copy = find_replacement_target(store, file);
  if (!target_copy) return Fail(target_copy.error());
  std::string item_id;
  std::string file_name;
  fs::path target;
  std::string folder_relative;
  if (*target_copy) {
    item_id = (*target_copy)->warehouse_item_id;
    file_name = (*target_copy)->relative_path;
    target = (*target_copy)->stored_path;
    auto relative = stored_below(*made_root, target);
    if (!relative) return staged_fail("replacement_path_escape");
    // The file must sit in a folder below the root: "whi-1/Pack.zip" yields the folder "whi-1",
    // while a bare "Pack.zip" is refused.
    const auto slash = relative->rfind('/');
    if (slash == std::string::npos || slash == 0) return staged_fail("replacement_path_escape");
    folder_relative = relative->substr(0, slash);
  } else {
    item_id = new_warehouse_item_id();
    file_name = stored_file_name(transfer.suggested_file_name.value_or(""), file.downloadable_id);
    target = warehouse_root.path() / item_id / file_name;
    folder_relative = item_id;
  }
  const fs::path item_folder = target.parent_path();
  if (item_folder.empty()) return staged_fail("replacement_target_conflict");
  // A new item's folder is fresh: one already under its id is not ours.
  if (!*target_copy && !made_root->make_new_folder(item_id)) return staged_fail("file_io_failed");
  // For batch "library-download-b1" and id 41 the backup is ".qor-old-library-download-b1-41".
  // Running the same file of the same batch again uses the same names.
  const std::string suffix = batch_id + "-" + std::to_string(file.downloadable_id);
  StagingGuard guard{item_folder / (".qor-new-" + suffix), item_folder / (".qor-old-" + suffix), item_folder};
  // Stays set even on success: the stored file then keeps the folder from being empty, so the
  // removal fails and is ignored.
  guard.remove_folder = !*target_copy;
  // A replacement's path comes from the store and has not passed stored_file_name, so it could
  // equal a temporary name. Case is ignored because some file systems treat such names as one
  // file.
  if (support::equals_ignore_ascii_case(target.native(), guard.new_path.native()) ||
      support::equals_ignore_ascii_case(target.native(), guard.old_path.native())) {
    return staged_fail("replacement_reserved_name");
  }
  {
    auto opened = made_root->open_folder(folder_relative);
    if (!opened) return staged_fail(opened.error().is_link() ? "replacement_path_escape" : "file_io_failed");
    guard.folder.emplace(std::move(*opened));
    // From here made_root is moved from, and the guard can remove entries only now that both
    // handles are set.
    guard.root.emplace(std::move(*made_root));
    guard.folder_relative = folder_relative;
  }
  const support::BeneathDir& item_dir = *guard.folder;
  const std::string target_name = target.filename().string();
  // A missing file is not an error: a new item has none yet, and a replacement whose file is gone
  // simply has nothing to back up.
  auto target_kind = node_kind_below(item_dir, target_name);
  if (!target_kind) return staged_fail("file_io_failed");
  if (*target_kind == NodeKind::folder || *target_kind == NodeKind::link) return staged_fail("replacement_not_regular");

  // The new bytes, copied from the staged download and checked.
  auto staged = check_staged_path(transfer.stored_path, staging_root);
  if (!staged) return staged_fail("file_io_failed");
  auto copied = copy_into_new(staged->staging, staged->relative, item_dir, guard.new_name(), guard.remove_new);
  if (!copied) return staged_fail("file_io_failed");
  // The size is the cheap test. The digest below is read back from the finished copy, so it also
  // catches a staged file that changed after its inspection.
  if (*copied != artifact.size_bytes) return staged_fail("copy_check_failed");
  auto copy_digest = inspect_artifact_below(item_dir, guard.new_name());
  if (!copy_digest) return staged_fail("file_io_failed");
  if (*copy_digest != artifact.artifact_sha256) return staged_fail("copy_check_failed");
  if (cancelled()) return staged_fail("cancelled");

  // The previous bytes, kept until the store has the new ones.
  const bool target_existed = *target_copy && *target_kind == NodeKind::file;
  if (target_existed) {
    // The bytes on disk must still be the ones the store recorded, otherwise the swap would
    // overwrite an edit made outside the program.
    auto current = inspect_artifact_below(item_dir, target_name);
    if (!current) return staged_fail("file_io_failed");
    if (*current != (*target_copy)->artifact_sha256) return staged_fail("replacement_file_changed");
    // The backup is a copy and not a rename, so the target keeps its name and bytes until the
    // swap.
    if (!copy_into_new(item_dir, target_name, item_dir, guard.old_name(), guard.remove_old)) {
      return staged_fail("file_io_failed");
    }
  }

  // Reported before the rename, so the receiver knows the old and new digests before the target
  // changes. For a new item copyId is null, and entryId is an id the store has not seen yet.
  support::json::Value prepared = support::json::Value::object();
  prepared["operation"] = "library.replacePrepared";
  prepared["batchId"] = batch_id;
  prepared["downloadableId"] = file.downloadable_id;
  prepared["entryId"] = item_id;
  prepared["copyId"] = file.copy_id ? support::json::Value(*file.copy_id) : support::json::Value();
  prepared["previousSha256"] =
      file.expected_sha256 ? support::json::Value(*file.expected_sha256) : support::json::Value();
  prepared["newSha256"] = artifact.artifact_sha256;
  if (hooks.progress) hooks.progress(std::move(prepared));
  if (cancelled()) return staged_fail("cancelled");

  // The fault is asked first, so a simulated failure skips the rename and the target stays as it
  // was.
  if (hooks.fails("swap") || !item_dir.rename(guard.new_name(), target_name)) return staged_fail("file_io_failed");
#ifdef QOR_TESTING
  // Lets a kill test land between the rename and the store write, a window
  // otherwise far shorter than a test can aim at.
  if (const char* pause = std::getenv("QOR_TEST_SWAP_PAUSE_MS"); pause != nullptr && *pause != '\0') {
    // Text that is not a number parses as 0 and causes no pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(pause, nullptr, 10)));
  }
#endif
  const std::string now = support::utc_now_text_millis();

  // The store learns of the new bytes; a refusal puts the old ones back.
  bool stored = false;
  bdl::ArtifactCopy outcome;
  if (!hooks.fails("store")) {
    if (*target_copy) {
      stored = bdl::bind_managed_file(store, file.downloadable_id, **target_copy, artifact.artifact_sha256,
                                      *file.download_id, now)
                   .has_value();
      // A replacement keeps its copy id, item and path; only the digest changes. The value is
      // returned only if the binding succeeded.
      outcome = **target_copy;
      outcome.artifact_sha256 = artifact.artifact_sha256;
    } else {
      auto adopted = bdl::adopt_managed_download(
          store, bdl::ManagedDownloadAdoption{item_id, file_name, file_name, target.string(),
                                              artifact.artifact_sha256, *file.download_id, now,
                                              static_cast<std::uint64_t>(file.downloadable_id)});
      stored = adopted.has_value();
      if (adopted) outcome = *adopted;
    }
  }
  if (!stored) {
    bool restored = false;
    if (!hooks.fails("restore")) {
      // With a backup, renaming it back restores the old bytes. Without one, deleting the new file
      // restores the earlier absence, and the guard can then remove a new item's emptied folder.
      restored = target_existed ? item_dir.rename(guard.old_name(), target_name).has_value()
                                : item_dir.remove_entry(target_name).has_value();
    }
    if (!restored) {
      // The target may still hold the new bytes while the store records the old ones, so the
      // backup may be the last copy of the previous file.
      guard.keep_old = true;
      return staged_fail("replacement_recovery_required");
    }
    return staged_fail("store_failed");
  }

  std::optional<std::string> warning;
  // The store already has the new copy, so a failed cleanup from here on becomes a warning and not
  // an error.
  const bool cleaned =
      !hooks.fails("clean_staged") &&
      clean_staged_download(staging_root, transfer.stored_path, target, artifact.artifact_sha256);
  if (target_existed) {
    if (hooks.fails("remove_old") || !item_dir.remove_entry(guard.old_name())) {
      guard.keep_old = true;
      warning = "qor.library.staging_cleanup_failed";
    } else {
      // The backup is already gone, so the guard has nothing left to remove.
      guard.remove_old = false;
    }
  }
  if (!cleaned) warning = "qor.library.staging_cleanup_failed";
  return StagedFileOutcome{std::move(outcome), std::move(warning)};
}

}  // namespace qor::acquisition
