#pragma once
// Record codecs of the marketplace page readers: the search request and
// reply (camelCase keys, as the search method's wire form), and the parsed
// library pages, product pages and terms sources (field names as keys;
// absent values written as null).

#include "acquisition/marketplace/library_page.h"
#include "acquisition/marketplace/product_page.h"
#include "acquisition/marketplace/search_page.h"
#include "acquisition/marketplace/terms_links.h"
#include "support/codec/codec.h"

namespace qor::codec {

#define QOR_MARKETPLACE_RECORD(Type, Unknown)                         \
  template <>                                                         \
  struct Record<acquisition::Type> {                                  \
    static constexpr std::string_view name = #Type;                   \
    static constexpr auto unknown_keys = UnknownKeys::Unknown;        \
    static const Members<acquisition::Type>& members();               \
  };

// The search request holds exactly its four members: a missing, repeated,
// non-string or fifth member is refused.
QOR_MARKETPLACE_RECORD(Search, refuse)
QOR_MARKETPLACE_RECORD(SearchProduct, refuse)
QOR_MARKETPLACE_RECORD(SearchReply, refuse)
QOR_MARKETPLACE_RECORD(LibraryDownloadable, refuse)
QOR_MARKETPLACE_RECORD(LibraryItem, refuse)
QOR_MARKETPLACE_RECORD(LibraryPage, refuse)
QOR_MARKETPLACE_RECORD(BoothVariation, refuse)
QOR_MARKETPLACE_RECORD(BoothProductExtraction, refuse)
QOR_MARKETPLACE_RECORD(TermsSource, refuse)
#undef QOR_MARKETPLACE_RECORD

}  // namespace qor::codec
