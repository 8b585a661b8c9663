#pragma once
// The import request route shared by library.importPaths,
// library.importFolders (library form, after the library family's own
// checks) and warehouse.import (warehouse form).

#include <string_view>

#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/faces/library_service.h"

namespace qor::host {

enum class ImportForm { library, warehouse };

// Checks the sources and autoGenerate, submits the import and answers with
// the accepted task or a qor.warehouse.* error.
Value handle_import_request(const WarehouseLibraryService& service, std::string_view method, const Value& request,
                            const RequestIds& ids, ImportForm form);

// The library form's own checks (kind, params, schemaVersion, members),
// then the import request route.
Value handle_library_import(const WarehouseLibraryService& service, std::string_view method, const Value& request,
                            const RequestIds& ids);

}  // namespace qor::host
