#pragma once
// The wire form of one download fact the desktop shell reports, read into
// the store's DownloadEventV01. Only the shape is checked here (keys, JSON
// kinds, words, integer ranges); the store judges the values.

#include <expected>

#include "bdl-store/download_events.h"
#include "support/codec/codec.h"

namespace qor::acquisition {

// Decodes one element of a download.ingest "events" array; the codec's
// one-line message on failure.
std::expected<bdl::DownloadEventV01, codec::CodecError> decode_download_event(const support::json::Value& value);

}  // namespace qor::acquisition

namespace qor::codec {
template <>
struct Words<bdl::DownloadEventKind> {
  static constexpr std::string_view names[] = {"download.started",   "download.progress",  "download.interrupted",
                                               "download.completed", "download.cancelled", "download.failed"};
};
template <>
struct Words<bdl::DownloadFailureKind> {
  static constexpr std::string_view names[] = {"policy", "unknown"};
};
template <>
struct Record<bdl::DownloadEventV01> {
  static constexpr std::string_view name = "DownloadEventV01";
  static const Members<bdl::DownloadEventV01>& members();
};
}  // namespace qor::codec
