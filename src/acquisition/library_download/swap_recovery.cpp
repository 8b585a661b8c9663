#include "acquisition/library_download/swap_recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "acquisition/library_download/staged_file.h"
#include "acquisition/warehouse/artifact_inspection.h"
#include "acquisition/warehouse/fs_checks.h"
#include "bdl-store/download_events.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/managed_files.h"
#include "orchestrator/task_store/task_transitions.h"
#include "support/fs/beneath_root.h"
#include "support/time.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using library_download::File;
using support::json::Value;

namespace {

constexpr std::string_view PREPARED_SWAP = "library.replacePrepared";
constexpr std::string_view SWAP_RECOVERY_REQUIRED = "qor.library.replacement_recovery_required";
constexpr std::string_view SWAP_INTERRUPTED = "qor.library.replacement_interrupted";

// One "library.replacePrepared" record read back.
struct PreparedSwap {
  std::int64_t downloadable_id = 0;
  std::string entry_id;
  std::optional<std::string> copy_id;
  std::string new_sha256;
};

std::string swap_key(std::string_view batch_id, std::int64_t downloadable_id) {
  return std::string(batch_id) + "-" + std::to_string(downloadable_id);
}

std::optional<std::string> swap_text(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<PreparedSwap> read_prepared_swap(const Value& payload) {
  if (!payload.is_object() || swap_text(payload, "operation") != PREPARED_SWAP) return std::nullopt;
  auto entry = swap_text(payload, "entryId");
  auto fresh = swap_text(payload, "newSha256");
  auto id = payload.find("downloadableId");
  if (!entry || !fresh || id == payload.end() || !id->is_number_integer()) return std::nullopt;
  return PreparedSwap{id->get<std::int64_t>(), std::move(*entry), swap_text(payload, "copyId"), std::move(*fresh)};
}

// A report that the runner returned with disk and store in agreement.
bool closes_swap(const File& report) {
  return file_phase_settled(report.phase) && report.error_code != SWAP_RECOVERY_REQUIRED;
}

// What one adoption journal says: the swaps no closing report follows, by
// downloadable id, and the files whose swaps were closed.
struct AdoptionJournal {
  std::map<std::int64_t, PreparedSwap> open;
  std::vector<std::int64_t> closed;
};

std::optional<AdoptionJournal> read_adoption_journal(LibraryDownloadService& service, const std::string& task_id) {
  auto events = oc::task_store_events_after(*service.task_store, task_id, 0);
  if (!events) return std::nullopt;
  AdoptionJournal journal;
  for (const auto& e : *events) {
    if (auto swap = read_prepared_swap(e.payload)) {
      journal.open.insert_or_assign(swap->downloadable_id, std::move(*swap));
      continue;
    }
    if (!e.payload.is_object()) continue;
    auto member = e.payload.find("libraryFile");
    if (member == e.payload.end()) continue;
    auto report = codec::decode<File>(*member);
    if (!report || !closes_swap(*report)) continue;
    journal.open.erase(report->downloadable_id);
    journal.closed.push_back(report->downloadable_id);
  }
  return journal;
}

// The digest of the plain file `name` of `folder`, none for anything else
// (a link is never followed) or when it cannot be read.
std::optional<std::string> plain_file_digest(const support::BeneathDir& folder, const std::string& name) {
  auto kind = node_kind_below(folder, name);
  if (!kind || *kind != NodeKind::file) return std::nullopt;
  auto digest = inspect_artifact_below(folder, name);
  if (!digest) return std::nullopt;
  return *digest;
}

enum class SwapEnd : std::uint8_t { stored, rolled_back, unresolved };
struct SwapOutcome {
  SwapEnd end = SwapEnd::unresolved;
  std::optional<bdl::ArtifactCopy> copy;  // the stored copy, for SwapEnd::stored
};

class SwapSettler {
 public:
  SwapSettler(LibraryDownloadService& service, std::string batch_id, const File& file, const PreparedSwap& swap)
      : service_(service), store_(*service.bdl), batch_id_(std::move(batch_id)), file_(file), swap_(swap) {}

  SwapOutcome settle() {
    if (file_.download_id) {
      auto transfer = bdl::completed_transfer(store_, *file_.download_id);
      if (transfer && *transfer) transfer_ = **transfer;
    }
    if (!locate()) return {};
    // Every look and change below is made through the item's folder, opened
    // below the root with no name followed as a link.
    auto opened_root = support::BeneathDir::open_root(service_.warehouse_root);
    if (!opened_root) return {};
    auto relative = stored_below(*opened_root, target_);
    if (!relative) return {};
    const auto slash = relative->rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    std::string folder_relative = relative->substr(0, slash);
    auto opened = opened_root->open_folder(folder_relative);
    if (!opened) {
      // A new item whose folder never came, or went with the restore.
      auto folder_kind = node_kind_below(*opened_root, folder_relative);
      return !swap_.copy_id && folder_kind && *folder_kind == NodeKind::missing
                 ? SwapOutcome{SwapEnd::rolled_back, std::nullopt}
                 : SwapOutcome{};
    }
    root_.emplace(std::move(*opened_root));
    folder_.emplace(std::move(*opened));
    folder_relative_ = std::move(folder_relative);
    auto kind = node_kind_below(*folder_, target_.filename().string());
    if (!kind || *kind == NodeKind::folder || *kind == NodeKind::link) return {};
    const SwapOutcome outcome = decide(*kind);
    if (outcome.end != SwapEnd::unresolved) tidy(outcome);
    return outcome;
  }

 private:
  // The target and the copy the store holds for it, if any; false when the
  // store cannot tell.
  bool locate() {
    auto copies = bdl::list_artifact_copies(store_, swap_.entry_id);
    if (!copies) return false;
    if (swap_.copy_id) {
      auto c = std::ranges::find(*copies, *swap_.copy_id, &bdl::ArtifactCopy::copy_id);
      if (c == copies->end()) return false;
      copy_ = *c;
      target_ = c->stored_path;
      return true;
    }
    if (!transfer_) return false;
    name_ = stored_file_name(transfer_->suggested_file_name.value_or(""), file_.downloadable_id);
    target_ = service_.warehouse_root.path() / swap_.entry_id / name_;
    for (const auto& c : *copies) {
      if (c.role == bdl::ArtifactRole::original && c.relative_path == name_) copy_ = c;
    }
    return true;
  }

  SwapOutcome decide(NodeKind kind) {
    const auto on_disk = plain_file_digest(*folder_, target_.filename().string());
    if (copy_ && on_disk == copy_->artifact_sha256) {
      // The process ended before the rename or after the store write.
      if (copy_->artifact_sha256 == swap_.new_sha256) return {SwapEnd::stored, copy_};
      return {SwapEnd::rolled_back, std::nullopt};
    }
    const std::string now = support::utc_now_text_millis();
    const bool inspected_delivery = on_disk == swap_.new_sha256 && transfer_.has_value();
    if (copy_ && swap_.copy_id) {
      if (inspected_delivery &&
          bdl::bind_managed_file(store_, static_cast<std::uint64_t>(file_.downloadable_id), *copy_, swap_.new_sha256,
                                 transfer_->download_id, now)) {
        bdl::ArtifactCopy stored = *copy_;
        stored.artifact_sha256 = swap_.new_sha256;
        return {SwapEnd::stored, std::move(stored)};
      }
      // Put the previous bytes back when the backup still holds them.
      const fs::path old_path = temporary(".qor-old-");
      if (plain_file_digest(*folder_, old_path.filename().string()) == copy_->artifact_sha256 &&
          folder_->rename(old_path.filename().string(), target_.filename().string())) {
        return {SwapEnd::rolled_back, std::nullopt};
      }
      return {};
    }
    if (copy_) return {};  // a recorded new item whose file changed since: not ours to settle
    if (inspected_delivery) {
      auto adopted = bdl::adopt_managed_download(
          store_, bdl::ManagedDownloadAdoption{swap_.entry_id, name_, name_, target_.string(), swap_.new_sha256,
                                               transfer_->download_id, now,
                                               static_cast<std::uint64_t>(file_.downloadable_id)});
      if (adopted) return {SwapEnd::stored, *adopted};
    }
    if (kind == NodeKind::missing || remove_file(target_.filename().string())) {
      return {SwapEnd::rolled_back, std::nullopt};
    }
    return {};
  }

  // Removes the file `name` of the item's folder; false when it is not a
  // file (a folder there is left alone) or cannot be removed.
  bool remove_file(const std::string& name) const {
    auto now = folder_->status(name);
    if (!now || !*now || S_ISDIR((*now)->st_mode)) return false;
    return folder_->remove_entry(name).has_value();
  }

  // Removes what the runner would have removed had it returned.
  void tidy(const SwapOutcome& outcome) {
    (void)remove_file(temporary(".qor-new-").filename().string());
    (void)remove_file(temporary(".qor-old-").filename().string());
    if (!swap_.copy_id && outcome.end == SwapEnd::rolled_back) {
      // The new item's folder goes only while empty, as the runner's does.
      auto now = root_->status(folder_relative_);
      if (now && *now && S_ISDIR((*now)->st_mode)) (void)root_->remove_entry(folder_relative_);
    }
    if (outcome.end == SwapEnd::stored && transfer_) {
      (void)clean_staged_download(service_.staging, transfer_->stored_path, target_, swap_.new_sha256);
    }
  }

  fs::path temporary(std::string_view prefix) const {
    return target_.parent_path() / (std::string(prefix) + swap_key(batch_id_, file_.downloadable_id));
  }

  LibraryDownloadService& service_;
  bdl::BdlStore& store_;
  std::string batch_id_;
  const File& file_;
  const PreparedSwap& swap_;
  std::optional<bdl::CompletedTransfer> transfer_;  // the file's delivery, when the store still has it
  std::optional<bdl::ArtifactCopy> copy_;           // the copy the store holds at the target
  fs::path target_;
  std::string name_;  // the stored file name of a new item
  std::optional<support::BeneathDir> root_;    // the canonical warehouse root, once checked
  std::optional<support::BeneathDir> folder_;  // target_'s folder below it, once checked
  std::string folder_relative_;                // that folder relative to the root
};

void settle_batch(LibraryDownloadService& service, const std::string& batch_id, RuntimeEvents& events,
                  SwapSettlement& out) {
  auto checkpoint = find_download_batch_checkpoint(service, batch_id);
  if (!checkpoint || !checkpoint->adoption_task_id) return;
  auto journal = read_adoption_journal(service, *checkpoint->adoption_task_id);
  if (!journal) return;
  for (auto id : journal->closed) out.settled.insert(swap_key(batch_id, id));
  std::vector<std::pair<const PreparedSwap*, File*>> pending;
  for (const auto& [id, swap] : journal->open) {
    auto f = std::ranges::find(checkpoint->files, id, &File::downloadable_id);
    if (f == checkpoint->files.end()) continue;
    // A swap settled before says so in its batch; only leftovers may remain.
    if ((f->phase == FilePhase::stored && f->artifact_sha256 == swap.new_sha256) ||
        f->error_code == SWAP_INTERRUPTED) {
      out.settled.insert(swap_key(batch_id, id));
      continue;
    }
    pending.emplace_back(&swap, &*f);
  }
  if (pending.empty()) return;
  auto row = oc::task_store_get_task(*service.task_store, batch_id);
  const bool open_batch = row && *row && !oc::task_state_is_terminal((*row)->state);
  if (open_batch) {
    for (auto& [swap, f] : pending) {
      f->phase = FilePhase::unconfirmed;
      f->error_code = std::string(SWAP_RECOVERY_REQUIRED);
    }
    (void)persist_download_checkpoint(service, *checkpoint, events);
  }
  {
    auto copies_held = service.copy_writes->lock();
    for (auto& [swap, f] : pending) {
      const std::string key = swap_key(batch_id, f->downloadable_id);
      const SwapOutcome outcome = SwapSettler(service, batch_id, *f, *swap).settle();
      switch (outcome.end) {
        case SwapEnd::stored:
          f->phase = FilePhase::stored;
          f->error_code.reset();
          f->replaced = swap->copy_id.has_value();
          f->entry_id = outcome.copy->warehouse_item_id;
          f->copy_id = outcome.copy->copy_id;
          f->artifact_sha256 = swap->new_sha256;
          out.settled.insert(key);
          break;
        case SwapEnd::rolled_back:
          f->phase = FilePhase::failed;
          f->error_code = std::string(SWAP_INTERRUPTED);
          out.settled.insert(key);
          break;
        case SwapEnd::unresolved:
          out.unresolved.insert(key);
          break;
      }
    }
  }
  if (open_batch) (void)persist_download_checkpoint(service, *checkpoint, events);
}

// "<batch id>-<digits>" after `prefix`, else none.
std::optional<std::string> swap_name_key(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
  const std::string_view digits = rest.substr(dash + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (!library_download::is_batch_id(rest.substr(0, dash))) return std::nullopt;
  return std::string(rest);
}

bool all_of_chars(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

class LeftoverSweep {
 public:
  LeftoverSweep(LibraryDownloadService& service, const SwapSettlement& swaps, fs::path root,
                std::set<fs::path> stored)
      : service_(service), swaps_(swaps), root_(std::move(root)), stored_(std::move(stored)) {}

  // The warehouse is listed and changed below its root, folder by folder,
  // never through a link (a link is neither looked into nor taken for a
  // file); paths are kept beside for the store's records.
  void run() {
    auto root = support::BeneathDir::open_root(service_.warehouse_root);
    if (!root) return;
    for_each_entry(*root, [&](const support::BeneathEntry& entry) {
      const fs::path item = service_.warehouse_root.path() / entry.name;
      if (entry.type != support::BeneathEntryType::folder || item == service_.staging.path()) return;
      if (auto folder = root->open_folder(entry.name)) visit(*folder, item, fs::path(entry.name), 1);
    });
  }

 private:
  template <class F>
  static void for_each_entry(const support::BeneathDir& folder, F&& f) {
    auto entries = folder.list();
    if (!entries) return;
    for (const auto& entry : *entries) f(entry);
  }

  // `folder` is `path` as configured, `relative` below the root.
  void visit(const support::BeneathDir& folder, const fs::path& path, const fs::path& relative, int depth) {
    if (depth > 64) return;
    for_each_entry(folder, [&](const support::BeneathEntry& entry) {
      const std::string& name = entry.name;
      if (entry.type == support::BeneathEntryType::regular) {
        if (leftover_file(name) && !held_by_store(path / name, relative / name)) (void)folder.remove_entry(name);
      } else if (entry.type == support::BeneathEntryType::folder) {
        auto child = folder.open_folder(name);
        if (!child) return;
        // The members of an expansion are never looked into; its temporary
        // folders sit beside them.
        if (depth == 1 && name == "expanded") {
          sweep_expansions(*child);
        } else {
          visit(*child, path / name, relative / name, depth + 1);
        }
      }
    });
  }

  bool leftover_file(std::string_view name) const {
    if (auto key = swap_name_key(name, ".qor-new-")) return !swaps_.unresolved.contains(*key);
    if (auto key = swap_name_key(name, ".qor-old-")) return swaps_.settled.contains(*key);
    return name.starts_with(".qor-import-") && all_of_chars(name.substr(12), "0123456789abcdef");
  }

  void sweep_expansions(const support::BeneathDir& expanded) {
    for_each_entry(expanded, [&](const support::BeneathEntry& entry) {
      const std::string& name = entry.name;
      if (entry.type != support::BeneathEntryType::folder || !name.starts_with(".qor-expand-") ||
          !all_of_chars(name.substr(12), "0123456789")) {
        return;
      }
      (void)expanded.remove_tree(name);
    });
  }

  // Copies are recorded under the root as configured, or canonical: below
  // the canonical root no name on the walk was a link, so the canonical form
  // of a file found is the root joined with its relative path.
  bool held_by_store(const fs::path& path, const fs::path& relative) const {
    return stored_.contains(path.lexically_normal()) || stored_.contains((root_ / relative).lexically_normal());
  }

  LibraryDownloadService& service_;
  const SwapSettlement& swaps_;
  fs::path root_;             // canonical warehouse root
  std::set<fs::path> stored_;  // every stored path of a copy, as recorded
};

}  // namespace

SwapSettlement settle_prepared_swaps(LibraryDownloadService& service, RuntimeEvents& events,
                                     std::optional<std::string_view> only_batch) {
  SwapSettlement out;
  if (only_batch) {
    settle_batch(service, std::string(*only_batch), events, out);
    return out;
  }
  auto rows = oc::task_store_list_tasks(*service.task_store);
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (is_batch_task_id(row.task_id)) settle_batch(service, row.task_id, events, out);
  }
  return out;
}

void sweep_warehouse_leftovers(LibraryDownloadService& service, const SwapSettlement& swaps) {
  auto root = canonical_path(service.warehouse_root.path());
  if (!root) return;
  // Without the store's list of copies nothing is known to be a leftover.
  auto evidence = bdl::list_library_evidence(*service.bdl);
  if (!evidence) return;
  std::set<fs::path> stored;
  for (const auto& e : *evidence) stored.insert(fs::path(e.stored_path).lexically_normal());
  LeftoverSweep(service, swaps, *root, std::move(stored)).run();
}

void recover_library_downloads(LibraryDownloadService& service, RuntimeEvents& events) {
  auto held = service.download_mutations.lock();
  const SwapSettlement swaps = settle_prepared_swaps(service, events);
  auto copies_held = service.copy_writes->lock();
  sweep_warehouse_leftovers(service, swaps);
}

}  // namespace qor::acquisition
