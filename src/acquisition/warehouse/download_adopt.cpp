/*
 * Copies completed downloads into new warehouse items and records each copy's digest, verdict and
 * product link in the BDL store. The task body takes the requested ids in order, and each id runs
 * through one function that first checks the delivery and its staged file, then creates the item,
 * copies the bytes, and registers what the copy holds. Refusals that need no item come before the
 * item is created. Errors travel as a kind plus a text, and the task body turns them into the
 * application error with its code and category.
 */
#include "acquisition/warehouse/download_adopt.h"

#include <fcntl.h>

#include "acquisition/warehouse/artifact_inspection.h"
#include "acquisition/warehouse/fs_checks.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/download_events.h"
#include "bdl-store/mappings.h"
#include "bdl-store/products.h"
#include "orchestrator/task_runtime/task_context.h"
#include "support/fs/beneath_root.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using support::json::Value;
using K = AdoptionError::Kind;

namespace {

std::unexpected<AdoptionError> error(K kind, std::string text) {
  return std::unexpected(AdoptionError{kind, std::move(text)});
}

std::unexpected<AdoptionError> store_error(const bdl::BdlError& e) { return error(K::store, e.message()); }

std::unexpected<AdoptionError> io_error(const std::error_code& ec) {
  return error(K::io, "download adoption failed: " + io_error_text(ec));
}

// A store failure wrapped in a download event error is unwrapped to the store kind, so it reads
// the same as one from a direct store call. What remains is reported as a failure to fold the
// event history.
std::unexpected<AdoptionError> from_download_error(const bdl::DownloadEventError& e) {
  if (e.is<bdl::DownloadEventError::Store>()) return store_error(e.as<bdl::DownloadEventError::Store>().error);
  return error(K::fold, "download event history failed to fold: " + e.message());
}

std::string_view phase_word(bdl::DownloadPhase p) {
  switch (p) {
    case bdl::DownloadPhase::queued: return "queued";
    case bdl::DownloadPhase::downloading: return "downloading";
    case bdl::DownloadPhase::interrupted: return "interrupted";
    case bdl::DownloadPhase::transfer_done: return "transfer_done";
    case bdl::DownloadPhase::cancelled: return "cancelled";
    case bdl::DownloadPhase::failed: return "failed";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "failed";
}

std::string digits_after(std::string_view url, std::string_view marker) {
  const auto at = url.find(marker);
  if (at == std::string_view::npos) return {};
  std::string digits;
  for (std::size_t i = at + marker.size(); i < url.size() && url[i] >= '0' && url[i] <= '9'; ++i) digits += url[i];
  return digits;
}

// Cuts at the last dot, so "a.tar.gz" becomes "a.tar". A name whose only dot comes first, such as
// ".zip", is kept whole, because cutting there would leave nothing. A blank stem falls back to the
// download id.
std::string display_name_of(const std::string& file_name, const std::string& download_id) {
  const auto dot = file_name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? file_name : file_name.substr(0, dot);
  const auto trimmed = support::trim_white_space(stem);
  return trimmed.empty() ? download_id : std::string(trimmed);
}

}  // namespace

std::string_view AdoptionError::code() const {
  switch (kind) {
    case K::store:
    case K::fold: return "qor.warehouse.storeFailed";
    case K::io: return "qor.warehouse.adoptIoFailed";
    case K::no_history:
    case K::not_completed: return "qor.warehouse.downloadNotCompleted";
    case K::staging_gone: return "qor.warehouse.stagingFileMissing";
    case K::size_mismatch: return "qor.warehouse.copySizeMismatch";
    case K::invalid_source: return "qor.warehouse.invalidSource";
  }
  return "qor.warehouse.storeFailed";
}

oc::ErrorCategory AdoptionError::category() const {
  switch (kind) {
    case K::store:
    case K::fold: return oc::ErrorCategory::internal;
    case K::no_history:
    case K::not_completed:
    case K::invalid_source: return oc::ErrorCategory::validation;
    // Covers io, staging_gone and size_mismatch, whose cause lies in the files and not in the
    // request or the store.
    default: return oc::ErrorCategory::external_failure;
  }
}

// The result is used as one name inside the item's folder, so folder parts must go before the
// blank and dot checks. "a/b/ c.zip " becomes " c.zip " and then "c.zip"; "dir/" leaves nothing
// and gives none.
std::optional<std::string> safe_adoption_file_name(std::string_view text) {
  std::string s(text);
  std::ranges::replace(s, '\\', '/');
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  const std::string trimmed(support::trim_white_space(s));
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
  return trimmed;
}

std::optional<std::string> product_id_from_item_links(const std::vector<std::string>& urls) {
  for (const auto& u : urls) {
    auto digits = digits_after(u, "/items/");
    if (!digits.empty()) return "booth:" + digits;
  }
  return std::nullopt;
}

// Digits that do not fit are skipped and the next URL is tried. The first id that parses settles
// the answer: a failed lookup gives none, and later URLs are not consulted.
std::optional<std::string> product_id_from_downloadable_links(const std::vector<std::string>& urls,
                                                              bdl::BdlStore& store) {
  for (const auto& u : urls) {
    auto id = bdl::parse_decimal_i64(digits_after(u, "/downloadables/"));
    if (!id) continue;
    auto product = bdl::find_product_for_downloadable(store, *id);
    if (!product) return std::nullopt;
    return *product;
  }
  return std::nullopt;
}

// The order matters: delivery, staged file and file name are settled first, then the item, the
// copy, the artifact records and the product link. The entry is read back last. Adopting the same
// id twice makes two items, since nothing here looks for an earlier adoption.
std::expected<AdoptedDownload, AdoptionError> adopt_completed_download(const DownloadAdoptionRequest& request,
                                                                       const std::string& id) {
  bdl::BdlStore& store = *request.store;
  auto delivery = bdl::completed_transfer(store, id);
  if (!delivery) return from_download_error(delivery.error());
  if (!*delivery) {
    // The state is read only to explain the refusal: no state at all means an unknown download,
    // otherwise the message names the phase it is in.
    auto state = bdl::get_download_state(store, id);
    if (!state) return from_download_error(state.error());
    if (!*state) return error(K::no_history, "download " + id + " has no event history in BDL");
    return error(K::not_completed, "download " + id + " is not a completed delivery (phase " +
                                       std::string(phase_word((*state)->phase)) + ")");
  }
  const bdl::CompletedTransfer d = **delivery;
  auto staged = check_staged_path(d.stored_path, request.staging_root);
  if (staged) {
    auto size = file_size_below(staged->staging, staged->relative);
    if (!size) return io_error(size.error());
    // Caught here, a changed file is refused before an item exists. The copy is measured again
    // below, because the staged file can still change in between.
    if (*size != d.received_bytes) {
      return error(K::size_mismatch, "download " + id + ": file is " + std::to_string(*size) +
                                         " bytes, the completed delivery reported " + std::to_string(d.received_bytes));
    }
  } else if (staged.error().kind == IngestFailure::Kind::staging_missing) {
    return error(K::staging_gone, "download " + id + ": staging file " + d.stored_path + " is gone");
  } else if (staged.error().kind == IngestFailure::Kind::io) {
    // The staging check reports only a kind, not the system's error number, so a generic I/O error
    // stands in for it.
    return io_error(std::make_error_code(std::errc::io_error));
  }
  // What is left here is a link or a path outside the staging folder; the two failure kinds above
  // have already returned.
  if (!staged) {
    return error(K::invalid_source, "download " + id + ": staging file " + d.stored_path +
                                        " is not a plain file inside the staging folder");
  }
  std::optional<std::string> file_name;
  if (d.suggested_file_name) file_name = safe_adoption_file_name(*d.suggested_file_name);
  // The suggested name wins. The staged file's own name is used only when the suggestion is absent
  // or reduces to nothing, and only if it is valid UTF-8, since a path may hold arbitrary bytes.
  if (!file_name) {
    const std::string last = std::filesystem::path(d.stored_path).filename().native();
    if (support::is_valid_utf8(last)) file_name = safe_adoption_file_name(last);
  }
  if (!file_name) return error(K::invalid_source, "download " + id + " has no usable file name");
  // One timestamp is shared by the item, the artifact, its verdict, the copy and the product link,
  // so the records of one adoption agree.
  const std::string at = request.clock->now_text();
  auto item = bdl::create_warehouse_item(store, bdl::IdSource{}, display_name_of(*file_name, id),
                                         "downloaded_material", at);
  if (!item) return store_error(item.error());
  const std::filesystem::path folder = request.warehouse_root.path() / item->folder_name;
  const std::filesystem::path copy = folder / *file_name;
  // Declared outside the block so that they outlive the folder and file handles opened in it. The
  // placeholder error in the digest is never reported: if the size fails, that error returns
  // first.
  std::expected<std::uint64_t, std::error_code> copy_size = std::unexpected(std::error_code());
  std::expected<std::string, std::error_code> digest = std::unexpected(std::error_code());
  {
    // The item's folder and its copy are made below the warehouse root with
    // no name followed as a link; the copy is a new file, never one that
    // another name shares.
    const auto beneath_error = [](const support::BeneathError& e) { return std::error_code(e.error_number, std::generic_category()); };
    auto root = support::BeneathDir::open_root(request.warehouse_root);
    if (!root) return io_error(beneath_error(root.error()));
    auto item_folder = root->make_folders(item->folder_name);
    if (!item_folder) return io_error(beneath_error(item_folder.error()));
    if (auto dropped = item_folder->remove_entry(*file_name); !dropped) return io_error(beneath_error(dropped.error()));
    // Opened through the staging folder held since the check, not through the recorded path, so
    // replacing the folder's path meanwhile does not redirect the read.
    auto in = open_regular_below(staged->staging, staged->relative);
    if (!in) return io_error(in.error());
    auto out = item_folder->create_new(*file_name, 0644);
    if (!out) return io_error(beneath_error(out.error()));
    auto copied = copy_stream(in->get(), out->get());
    if (!copied) return io_error(copied.error());
    // A write error can surface as late as close, so its result is checked before the copy is
    // measured.
    if (const int closed = out->close(); closed != 0) return io_error(std::error_code(closed, std::generic_category()));
    // Size and digest are taken from the finished copy, not from the staged file, so the records
    // describe the bytes the warehouse holds.
    copy_size = file_size_below(*item_folder, *file_name);
    if (copy_size) digest = inspect_artifact_below(*item_folder, *file_name);
  }
  if (!copy_size) return io_error(copy_size.error());
  if (*copy_size != d.received_bytes) {
    return error(K::size_mismatch, "download " + id + ": file is " + std::to_string(*copy_size) +
                                       " bytes, the completed delivery reported " + std::to_string(d.received_bytes));
  }
  if (!digest) return io_error(digest.error());
  auto registered = bdl::register_local_artifact(
      store, {*digest, static_cast<std::int64_t>(d.received_bytes), *file_name, id, at});
  if (!registered) return store_error(registered.error());
  // The same content may be registered already by another download. A verdict other than untrusted
  // is left as it stands.
  if (registered->artifact.inspection_state == bdl::ArtifactInspectionState::untrusted) {
    auto verdict = bdl::set_artifact_verdict(store, *digest, bdl::ArtifactInspectionState::inspected, at, std::nullopt);
    if (!verdict) return store_error(verdict.error());
  }
  auto added = bdl::add_artifact_copy(store, bdl::IdSource{}, item->warehouse_item_id, *digest, *file_name,
                                      lossy_text(copy), bdl::ArtifactRole::original, at);
  if (!added) return store_error(added.error());
  // The source URL goes first, so its item number beats one found in the redirect chain. An item
  // link anywhere in the list beats a downloadable link, which needs a store lookup.
  std::vector<std::string> urls{d.source_url};
  urls.insert(urls.end(), d.url_chain.begin(), d.url_chain.end());
  auto product = product_id_from_item_links(urls);
  if (!product) product = product_id_from_downloadable_links(urls, store);
  // The result is dropped on purpose: a download without its product link still counts as adopted.
  if (product) (void)bdl::map_artifact_to_product(store, *digest, *product, std::nullopt, "download_adoption", at);
  // Read back after all writes, so the returned entry includes the new copy and its product link.
  auto entry = bdl::get_warehouse_item(store, item->warehouse_item_id, bdl::ArtifactMode::use_original_unitypackage);
  if (!entry) return store_error(entry.error());
  if (!*entry) return error(K::store, "warehouse item " + item->warehouse_item_id + " is gone");
  return AdoptedDownload{id, std::move(**entry), *file_name, *digest, d.received_bytes};
}

oc::TaskBodyResult run_download_adoption(const DownloadAdoptionRequest& request, oc::TaskContext& context) {
  WarehouseDownloadAdoptTaskResult result{request.correlation_id, request.download_ids.size(), 0, {}};
  for (const auto& id : request.download_ids) {
    // Cancellation is looked at only between downloads, so a copy under way is finished. The empty
    // result means cancelled, and the progress record names the first id not adopted.
    if (oc::is_task_cancel_requested(context)) {
      Value v = Value::object();
      v["kind"] = "warehouse.importDownloads.cancelled";
      v["cancelledBeforeDownloadId"] = id;
      v["downloadsAdopted"] = result.adopted.size();
      oc::report_task_progress(context, std::move(v));
      return std::optional<Value>();
    }
    auto adopted = adopt_completed_download(request, id);
    // The first failure ends the task, and later ids are not tried. The error carries the id and
    // the reason as parameters.
    if (!adopted) {
      auto e = oc::app_error_new(std::string(adopted.error().code()), adopted.error().category(),
                                  "errors.warehouse.adoptFailed", request.correlation_id);
      e = oc::app_error_with_param(std::move(e), "downloadId", id);
      return std::unexpected(oc::app_error_with_param(std::move(e), "reason", adopted.error().text));
    }
    // Taken before the move on the next line, which leaves the adopted record's strings
    // unspecified.
    const std::string entry_id = adopted->entry.warehouse_item_id;
    result.adopted.push_back(std::move(*adopted));
    Value v = Value::object();
    v["kind"] = "warehouse.importDownloads.downloadAdopted";
    v["downloadId"] = id;
    v["entryId"] = entry_id;
    v["downloadsAdopted"] = result.adopted.size();
    oc::report_task_progress(context, std::move(v));
  }
  result.downloads_adopted = result.adopted.size();
  return std::optional<Value>(codec::encode(result));
}

std::expected<oc::TaskReceipt, oc::TaskAppError> submit_download_adoption_task(const oc::TaskRuntimeHandle& runtime,
                                                                               DownloadAdoptionRequest request) {
  // Copied out first, because the request itself moves into the task body, which must own it after
  // this call returns.
  std::string correlation = request.correlation_id;
  return oc::submit_plain_task(
      runtime, oc::TaskSpec{std::move(correlation),
                            [request = std::move(request)](oc::TaskContext& c) { return run_download_adoption(request, c); }});
}

}  // namespace qor::acquisition
