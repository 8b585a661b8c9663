/*
 * Holds the member tables that drive both decoding and encoding of the sync records, plus thin
 * wrappers around the codec. Each table ties a JSON key to a struct member and says whether the
 * key is required. The order of a table is part of the format, since it fixes the key order of the
 * output and the positions of the array form. Reordering entries would therefore change how stored
 * and received records are read.
 */
#include "acquisition/catalog/sync_records.h"

namespace qor::acquisition {

std::string_view library_type_word(LibraryType t) { return codec::word(t); }

// The match is exact, so "gift" gives none; the codec's error text is dropped.
std::optional<LibraryType> library_type_from_word(std::string_view word) {
  auto t = codec::from_word<LibraryType>(word);
  if (!t) return std::nullopt;
  return *t;
}

support::json::Value serialize_library_type(LibraryType t) { return std::string(library_type_word(t)); }
support::json::Value serialize_rejected_item(const RejectedItem& item) { return codec::encode(item); }
support::json::Value serialize_page_result(const PageResult& result) { return codec::encode(result); }
support::json::Value serialize_library_sync_checkpoint(const catalog_sync::Checkpoint& checkpoint) {
  return codec::encode(checkpoint);
}

}  // namespace qor::acquisition

namespace qor::codec {

using acquisition::PageResult;
using acquisition::RejectedItem;
using namespace acquisition::catalog_sync;

const Members<RejectedItem>& Record<RejectedItem>::members() {
  // Each table is a function-local static: it is built on the first call, and the returned
  // reference stays valid afterwards.
  static const auto m = codec::members<RejectedItem>(required("index", &RejectedItem::index, usize),
                                                     required("code", &RejectedItem::code),
                                                     required("reason", &RejectedItem::reason));
  return m;
}

const Members<PageResult>& Record<PageResult>::members() {
  // The counts are marked usize, which refuses -1 and 1.5. A missing nextPageUrl is accepted when
  // reading, yet an absent one is written as null.
  static const auto m = codec::members<PageResult>(
      required("schemaVersion", &PageResult::schema_version), required("sourceUrl", &PageResult::source_url),
      required("parsedCount", &PageResult::parsed_count, usize),
      required("upsertedCount", &PageResult::upserted_count, usize),
      required("rejectedItems", &PageResult::rejected_items), optional("nextPageUrl", &PageResult::next_page_url),
      required("cancellationRequested", &PageResult::cancellation_requested));
  return m;
}

const Members<Begin>& Record<Begin>::members() {
  static const auto m = codec::members<Begin>(required("schemaVersion", &Begin::schema_version),
                                              required("runId", &Begin::run_id),
                                              required("libraryTypes", &Begin::library_types));
  return m;
}

const Members<Page>& Record<Page>::members() {
  // Page number 0 passes here; page_step refuses it.
  static const auto m = codec::members<Page>(
      required("schemaVersion", &Page::schema_version), required("runId", &Page::run_id),
      required("libraryType", &Page::library_type), required("pageNumber", &Page::page_number, usize),
      required("sourceUrl", &Page::source_url), required("html", &Page::html),
      required("fetchedAt", &Page::fetched_at));
  return m;
}

const Members<Finish>& Record<Finish>::members() {
  // After decoding, a null errorCode looks the same as a missing one, so finish inspects the raw
  // parameters to tell them apart.
  static const auto m = codec::members<Finish>(
      required("schemaVersion", &Finish::schema_version), required("runId", &Finish::run_id),
      required("outcome", &Finish::outcome), optional("errorCode", &Finish::error_code));
  return m;
}

const Members<Status>& Record<Status>::members() {
  static const auto m = codec::members<Status>(required("schemaVersion", &Status::schema_version),
                                               required("runId", &Status::run_id));
  return m;
}

const Members<Receipt>& Record<Receipt>::members() {
  // The result is decoded through the PageResult table, so a receipt also fails on a fault inside
  // it.
  static const auto m = codec::members<Receipt>(
      required("libraryType", &Receipt::library_type), required("sourceUrl", &Receipt::source_url),
      required("pageHash", &Receipt::page_hash), required("result", &Receipt::result));
  return m;
}

const Members<Checkpoint>& Record<Checkpoint>::members() {
  // The operation must be present, but its text is not compared here; load_catalog_run_checkpoint
  // does that before decoding.
  static const auto m = codec::members<Checkpoint>(
      required("schemaVersion", &Checkpoint::schema_version), required("operation", &Checkpoint::operation),
      required("runId", &Checkpoint::run_id), required("libraryTypes", &Checkpoint::library_types),
      required("receipts", &Checkpoint::receipts));
  return m;
}

}  // namespace qor::codec
