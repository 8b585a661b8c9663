/*
 * Answers the view, removal, cards and metadata groups of the library requests. Each handler first
 * checks the request's kind and shape, then calls the store or the acquisition code, and finally
 * turns a failure word or store error into a qor.library code with a category. The message key
 * tells the shell which operation failed, while the code tells why. No state is kept between
 * calls: stores and services come in as arguments.
 */
#include "provider-host/routes/acquisition/library_view_routes.h"

#include <algorithm>
#include <array>

#include "acquisition/library_maintenance/removal_routes.h"
#include "acquisition/library_view/entry_detail.h"
#include "acquisition/library_view/library_query.h"
#include "acquisition/library_view/query_records.h"
#include "bdl-store/entry_metadata.h"
#include "bdl-store/json_documents.h"
#include "bdl-store/library_cards.h"
#include "support/json/member_text.h"
#include "support/time.h"

namespace qor::host {

namespace {

using support::json::member_of;

constexpr std::string_view VIEW_DOWNLOAD_FAILED = "errors.library.downloadFailed";
constexpr std::string_view REMOVAL_FAILED = "errors.library.removalFailed";
constexpr std::string_view RECORD_REMOVAL_FAILED = "errors.library.recordRemovalFailed";
constexpr std::string_view METADATA_FAILED = "errors.library.metadataFailed";

// handle_library_routes uses this list to recognise the removal group, so a removal method missing
// here would end up at the download handler.
constexpr std::array<std::string_view, 5> REMOVAL_METHODS = {
    "library.removalPreview", "library.removalStatus", "library.pendingRemovals", "library.removeFiles",
    "library.resolveRemoval"};

Value library_error(const RequestIds& ids, std::string_view word, std::string_view category,
                    std::string_view message_key) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.library." + std::string(word), message_key,
                              category);
}

Value invalid(const RequestIds& ids, std::string_view message_key) {
  return library_error(ids, "invalid_params", "validation", message_key);
}

bool view_kind_is(const Value& request, std::string_view kind) {
  const Value* k = member_of(request, "kind");
  return k && k->is_string() && k->get_ref<const std::string&>() == kind;
}

// The request's params, null when absent.
Value params_of(const Value& request) {
  // Returns a copy, and null for absent params, so the code that decodes them has the say on
  // whether they are required.
  const Value* p = member_of(request, "params");
  return p ? *p : Value(nullptr);
}

// A non-empty string commandId, or none.
std::optional<std::string> command_id_of(const Value& request) {
  // An empty commandId counts as none, so commands that require one refuse it just like a missing
  // or non-text id.
  const Value* c = member_of(request, "commandId");
  if (!c || !c->is_string() || c->get_ref<const std::string&>().empty()) return std::nullopt;
  return c->get<std::string>();
}

std::string_view removal_category(std::string_view word) {
  switch (acquisition::removal_failure_kind(word)) {
    case acquisition::RemovalFailureKind::conflict: return "conflict";
    case acquisition::RemovalFailureKind::internal: return "internal";
    // A refused removal leaves the switch and gets the validation category below.
    case acquisition::RemovalFailureKind::refused: break;
  }
  return "validation";
}

// The category of a view or download failure word.
std::string_view failure_category(std::string_view word) {
  return acquisition::library_failure_kind(word) == acquisition::LibraryFailureKind::internal ? "internal"
                                                                                               : "validation";
}

// The refusal word of a store error, when it is a refusal.
std::optional<std::string_view> refusal(const bdl::BdlError& e) {
  // Only InvalidEvent carries a refusal word; for other errors the caller has to look at the error
  // type. The word is a view, so use it while the error is alive.
  if (e.is<bdl::BdlError::InvalidEvent>()) return e.as<bdl::BdlError::InvalidEvent>().reason;
  return std::nullopt;
}

// Maps a store error for both metadata and record removal; `removal` picks the message key and
// which conflict applies. A record conflict answers record_conflict during removal but
// invalid_params during an update, and a metadata conflict does the reverse. Refusal words are
// tried first, then the error types, and whatever remains is an internal store_failed.
Value metadata_store_error(const RequestIds& ids, const bdl::BdlError& e, bool removal) {
  const std::string_view key = removal ? RECORD_REMOVAL_FAILED : METADATA_FAILED;
  if (auto word = refusal(e)) {
    if (*word == bdl::kEntryNotLocal) return library_error(ids, "entry_not_local", "validation", key);
    if (*word == bdl::kMetadataConflict && !removal) return library_error(ids, "metadata_conflict", "conflict", key);
    if (*word == bdl::kRecordConflict && removal) return library_error(ids, "record_conflict", "conflict", key);
    return invalid(ids, key);
  }
  if (e.is<bdl::BdlError::UnknownProduct>()) {
    // An unknown product means a wrong productId in an update, but a removal names no product, so
    // there it counts as an internal failure.
    return removal ? library_error(ids, "store_failed", "internal", key)
                   : library_error(ids, "source_not_found", "validation", key);
  }
  if (e.is<bdl::BdlError::UnknownWarehouseItem>()) return library_error(ids, "entry_not_found", "validation", key);
  return library_error(ids, "store_failed", "internal", key);
}

// Whether the list's params, as the frame wrote them, do not decode: the
// parsed value keeps one of two equal keys, so only the text shows a member
// given twice. Without the text there is nothing more to see.
bool list_params_written_twice(std::string_view request_text) {
  if (request_text.empty()) return false;
  const auto text = support::json::object_member_text(request_text, "params");
  if (!text) return false;
  auto decoded = codec::decode_text<acquisition::LibraryQuery>(*text);
  // Matches the decoder's message by its opening words, so rewording that message would switch the
  // check off. Other decoding errors return false on purpose of flow: library_query gets the
  // parsed params and judges those itself.
  return !decoded && decoded.error().message.starts_with("duplicate field");
}

}  // namespace

bool is_library_removal_method(std::string_view method) {
  return std::ranges::find(REMOVAL_METHODS, method) != REMOVAL_METHODS.end();
}

Value handle_library_view_group(const WarehouseLibraryService& service, std::string_view method, const Value& request,
                                const RequestIds& ids, std::string_view request_text) {
  if (!view_kind_is(request, "query")) return invalid(ids, VIEW_DOWNLOAD_FAILED);
  if (method == "library.list" && list_params_written_twice(request_text)) return invalid(ids, VIEW_DOWNLOAD_FAILED);
  acquisition::LibraryDownloadService& downloads = *service.library_downloads();
  const Value params = params_of(request);
  // Any method other than library.list is answered with the entry detail, so a third view method
  // would need its own branch.
  auto answer = method == "library.list"
                    ? acquisition::library_query(*downloads.bdl, downloads.warehouse_root, service.default_mode(), downloads,
                                                 params)
                    : acquisition::library_entry_detail(*downloads.bdl, downloads.warehouse_root, downloads.marketplace_host,
                                                        params);
  if (!answer) {
    return library_error(ids, answer.error(), failure_category(answer.error()), VIEW_DOWNLOAD_FAILED);
  }
  return build_ok_response(ids.request_id, std::move(*answer));
}

// Two of the removal methods change something and must come as commands, the rest as queries. The
// kind is checked before the dispatcher, so a request of the wrong kind gets invalid_params even
// when removal is unavailable. An empty dispatcher must be caught here, since calling an empty
// std::function throws.
Value handle_library_removal_group(const LibraryRemovalDispatcher& dispatcher, std::string_view method,
                                   const Value& request, const RequestIds& ids) {
  const bool command = method == "library.removeFiles" || method == "library.resolveRemoval";
  if (!view_kind_is(request, command ? "command" : "query")) return invalid(ids, REMOVAL_FAILED);
  if (!dispatcher) return library_error(ids, "unavailable", "unavailable", REMOVAL_FAILED);
  auto answer = dispatcher(method, params_of(request));
  if (!answer) return library_error(ids, answer.error(), removal_category(answer.error()), REMOVAL_FAILED);
  return build_ok_response(ids.request_id, std::move(*answer));
}

// Decoding and the command id are settled before the store is touched, so a malformed request
// changes nothing.
Value handle_library_cards_group(bdl::BdlStore& store, const Value& request, const RequestIds& ids) {
  if (!view_kind_is(request, "command")) return invalid(ids, RECORD_REMOVAL_FAILED);
  auto command = codec::decode<bdl::RemoveLibraryCards>(params_of(request));
  if (!command) return invalid(ids, RECORD_REMOVAL_FAILED);
  const auto command_id = command_id_of(request);
  if (!command_id) return invalid(ids, RECORD_REMOVAL_FAILED);
  auto result = bdl::remove_library_cards(store, *command, *command_id, support::utc_now_text_millis());
  if (!result) {
    // A card that is not found and a record conflict get codes of their own; other refusals become
    // invalid_params, and errors that are no refusal become store_failed.
    if (auto word = refusal(result.error())) {
      if (*word == bdl::kCardNotFound) return library_error(ids, "card_not_found", "validation", RECORD_REMOVAL_FAILED);
      if (*word == bdl::kRecordConflict) return library_error(ids, "record_conflict", "conflict", RECORD_REMOVAL_FAILED);
      return invalid(ids, RECORD_REMOVAL_FAILED);
    }
    return library_error(ids, "store_failed", "internal", RECORD_REMOVAL_FAILED);
  }
  return build_ok_response(ids.request_id, codec::encode(*result));
}

// Kind and schemaVersion are checked once for all three methods, and each branch then relies on
// `params` being an object with version 0.1. Names other than the two tested below are handled as
// an update.
Value handle_library_metadata_group(bdl::BdlStore& store, std::string_view method, const Value& request,
                                    const RequestIds& ids) {
  const Value* params = member_of(request, "params");
  if (!params || !params->is_object()) return invalid(ids, METADATA_FAILED);
  if (!view_kind_is(request, method == "library.entryMetadata" ? "query" : "command")) return invalid(ids, METADATA_FAILED);
  const Value* schema = member_of(*params, "schemaVersion");
  if (!schema || !schema->is_string() || schema->get_ref<const std::string&>() != "0.1") {
    return invalid(ids, METADATA_FAILED);
  }
  if (method == "library.removeLocalEntries") {
    auto command = codec::decode<bdl::RemoveLocalEntries>(*params);
    const auto command_id = command_id_of(request);
    if (!command || !command_id) return invalid(ids, METADATA_FAILED);
    auto result = bdl::remove_local_entries(store, *command, *command_id, support::utc_now_text_millis());
    // The last argument selects the wording and conflict code for record removal; the two other
    // branches pass false.
    if (!result) return metadata_store_error(ids, result.error(), true);
    return build_ok_response(ids.request_id, codec::encode(*result));
  }
  if (method == "library.entryMetadata") {
    const Value* entry = member_of(*params, "entryId");
    // schemaVersion is known to be present, so a size of 2 together with entryId leaves no room
    // for another member.
    if (params->size() != 2 || !entry || !entry->is_string() || entry->get_ref<const std::string&>().empty()) {
      return invalid(ids, METADATA_FAILED);
    }
    auto result = bdl::get_library_entry_metadata(store, entry->get_ref<const std::string&>());
    if (!result) return metadata_store_error(ids, result.error(), false);
    return build_ok_response(ids.request_id, codec::encode(*result));
  }
  // The member count and the two lookups insist that productId and thumbnailRef are written out. A
  // member holding null still counts as present, so null reaches the decoder while a left-out
  // member is refused here.
  if (params->size() != 6 || !member_of(*params, "productId") || !member_of(*params, "thumbnailRef")) {
    return invalid(ids, METADATA_FAILED);
  }
  auto update = codec::decode<bdl::LibraryEntryMetadataUpdate>(*params);
  // The command id is read from the request itself, beside params, so it does not count towards
  // the six members.
  const auto command_id = command_id_of(request);
  if (!update || !command_id) return invalid(ids, METADATA_FAILED);
  auto result = bdl::update_entry_metadata(store, *update, *command_id, support::utc_now_text_millis());
  if (!result) return metadata_store_error(ids, result.error(), false);
  return build_ok_response(ids.request_id, codec::encode(*result));
}

}  // namespace qor::host
