#pragma once
// The view, removal, cards and metadata groups of the library route family.
// Each checks the request's kind and the parameters it owns, calls the
// operation behind the method and answers with its value or with a
// qor.library.* error without params.

#include <expected>
#include <string>
#include <string_view>

#include "bdl-store/store.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/faces/library_service.h"

namespace qor::host {

// True for the five removal methods.
bool is_library_removal_method(std::string_view method);

// library.list and library.productFiles. The list's params are also read
// from `request_text` (the request as its frame held it; empty when
// unknown), where a member written twice still shows.
Value handle_library_view_group(const WarehouseLibraryService& service, std::string_view method, const Value& request,
                                const RequestIds& ids, std::string_view request_text = {});

// The removal methods: the kind check, then the dispatcher (an empty one,
// after the kind check, answers qor.library.unavailable).
Value handle_library_removal_group(const LibraryRemovalDispatcher& dispatcher, std::string_view method,
                                   const Value& request, const RequestIds& ids);

// library.removeCards.
Value handle_library_cards_group(bdl::BdlStore& store, const Value& request, const RequestIds& ids);

// library.entryMetadata, library.updateEntryMetadata and
// library.removeLocalEntries.
Value handle_library_metadata_group(bdl::BdlStore& store, std::string_view method, const Value& request,
                                    const RequestIds& ids);

}  // namespace qor::host
