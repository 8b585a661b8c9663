#pragma once
// The records of library sync runs: the marketplace library words, the
// parameters of the four sync methods, and the run's checkpoint with one
// receipt per accepted page. The route decodes the parameters and then
// checks what the codec does not (schema version, run id form, ranges).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/codec/codec.h"

namespace qor::acquisition {

// The user's three marketplace libraries, in walking order of the words.
enum class LibraryType { bought, gifts, free_downloads };

// "bought", "gifts", "free_downloads".
std::string_view library_type_word(LibraryType t);
// The word read exactly; none for any other text.
std::optional<LibraryType> library_type_from_word(std::string_view word);

// One item of an ingested page that was not stored.
struct RejectedItem {
  std::uint64_t index = 0;  // position among the page's parsed items, from 0
  std::string code;         // "qor.catalog.<reason>"
  std::string reason;       // English sentence
  bool operator==(const RejectedItem&) const = default;
};

// The answer to one accepted library page of a run.
struct PageResult {
  std::string schema_version = "0.3";
  std::string source_url;
  std::uint64_t parsed_count = 0;
  std::uint64_t upserted_count = 0;
  std::vector<RejectedItem> rejected_items;
  std::optional<std::string> next_page_url;  // as the parser found it; written null when none
  bool cancellation_requested = false;
  bool operator==(const PageResult&) const = default;
};

namespace catalog_sync {

enum class Outcome { completed, failed, cancelled, page_limit_reached };

struct Begin {
  std::string schema_version;
  std::string run_id;
  std::vector<LibraryType> library_types;
};

struct Page {
  std::string schema_version;
  std::string run_id;
  LibraryType library_type = LibraryType::bought;
  std::uint64_t page_number = 0;
  std::string source_url;
  std::string html;
  std::string fetched_at;
};

struct Finish {
  std::string schema_version;
  std::string run_id;
  Outcome outcome = Outcome::completed;
  std::optional<std::string> error_code;  // absent and null alike here
};

struct Status {
  std::string schema_version;
  std::string run_id;
};

struct Receipt {
  LibraryType library_type = LibraryType::bought;
  std::string source_url;
  std::string page_hash;  // "sha256:" + 64 lowercase hex digits
  PageResult result;
  bool operator==(const Receipt&) const = default;
};

// A run's progress, carried whole as the payload of its task events.
struct Checkpoint {
  std::string schema_version = "0.3";
  std::string operation = "catalog.sync";
  std::string run_id;
  std::vector<LibraryType> library_types;
  std::vector<Receipt> receipts;  // receipt of page n at position n - 1
  bool operator==(const Checkpoint&) const = default;
};

}  // namespace catalog_sync

// JSON values of the sync records: every key, in declaration order, an
// absent next page as null. Cannot fail.
support::json::Value serialize_library_type(LibraryType t);
support::json::Value serialize_rejected_item(const RejectedItem& item);
support::json::Value serialize_page_result(const PageResult& result);
support::json::Value serialize_library_sync_checkpoint(const catalog_sync::Checkpoint& checkpoint);

}  // namespace qor::acquisition

template <>
struct qor::codec::Words<qor::acquisition::LibraryType> {
  static constexpr std::string_view names[] = {"bought", "gifts", "free_downloads"};
};
template <>
struct qor::codec::Words<qor::acquisition::catalog_sync::Outcome> {
  static constexpr std::string_view names[] = {"completed", "failed", "cancelled", "page_limit_reached"};
};

namespace qor::codec {

#define QOR_SYNC_RECORD(Type, Name)                            \
  template <>                                                  \
  struct Record<acquisition::Type> {                           \
    static constexpr std::string_view name = Name;             \
    static constexpr auto unknown_keys = UnknownKeys::refuse;  \
    static constexpr auto enum_text = EnumText::as_value;      \
    static const Members<acquisition::Type>& members();        \
  };

QOR_SYNC_RECORD(RejectedItem, "RejectedItem")
QOR_SYNC_RECORD(PageResult, "PageResult")
QOR_SYNC_RECORD(catalog_sync::Begin, "Begin")
QOR_SYNC_RECORD(catalog_sync::Page, "Page")
QOR_SYNC_RECORD(catalog_sync::Finish, "Finish")
QOR_SYNC_RECORD(catalog_sync::Status, "Status")
QOR_SYNC_RECORD(catalog_sync::Receipt, "Receipt")
QOR_SYNC_RECORD(catalog_sync::Checkpoint, "Checkpoint")
#undef QOR_SYNC_RECORD

}  // namespace qor::codec
