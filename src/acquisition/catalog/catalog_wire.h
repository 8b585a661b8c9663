#pragma once
// JSON forms of the catalog query results: listing, detail and status of the
// catalog the BDL store keeps, and the downloadable files of one product.
// Every key is always written, in declaration order; an absent value as null
// (only a price's `high` is left out when absent).

#include <vector>

#include "bdl-store/catalog.h"
#include "bdl-store/products.h"
#include "support/json/json.h"

namespace qor::acquisition {

// The encoders cannot fail: every key is fixed and every number an integer.
support::json::Value serialize_catalog_health(bdl::CatalogHealth h);
support::json::Value serialize_catalog_price(const bdl::CatalogPrice& p);
support::json::Value serialize_catalog_product_summary(const bdl::CatalogProductSummary& s);
support::json::Value serialize_catalog_product_detail(const bdl::CatalogProductDetail& d);
support::json::Value serialize_catalog_list_result(const bdl::CatalogListResult& r);
support::json::Value serialize_catalog_detail_result(const bdl::CatalogProductDetail& product);
support::json::Value serialize_catalog_status_result(const bdl::CatalogStatusResult& r);

// One {downloadableId, fileName} object per row, in the rows' order.
std::vector<support::json::Value> downloadable_items_to_values(std::vector<bdl::DownloadableRow> rows);

}  // namespace qor::acquisition

template <>
struct qor::codec::Words<qor::bdl::CatalogHealth> {
  static constexpr std::string_view names[] = {"ok", "incompatible", "unknown"};
};

namespace qor::codec {

#define QOR_CATALOG_WIRE(Type)                                 \
  template <>                                                  \
  struct Record<bdl::Type> {                                   \
    static constexpr std::string_view name = #Type;            \
    static const Members<bdl::Type>& members();                \
  };
QOR_CATALOG_WIRE(CatalogPrice)
QOR_CATALOG_WIRE(CatalogProductSummary)
QOR_CATALOG_WIRE(CatalogSubproduct)
QOR_CATALOG_WIRE(CatalogProductDetail)
QOR_CATALOG_WIRE(CatalogListResult)
QOR_CATALOG_WIRE(CatalogRevision)
QOR_CATALOG_WIRE(CatalogStatusResult)
#undef QOR_CATALOG_WIRE

}  // namespace qor::codec
