/*
 * Writes catalog query results as JSON. Most serialisers hand their struct to codec::encode, which
 * works from the member tables in the second half; a struct held in another is written by its own
 * table. The order within a table is the order of the keys, so moving a row changes the written
 * text.
 */
#include "acquisition/catalog/catalog_wire.h"

namespace qor::acquisition {

using support::json::Value;

Value serialize_catalog_health(bdl::CatalogHealth h) { return std::string(codec::word(h)); }
Value serialize_catalog_price(const bdl::CatalogPrice& p) { return codec::encode(p); }
Value serialize_catalog_product_summary(const bdl::CatalogProductSummary& s) { return codec::encode(s); }
Value serialize_catalog_product_detail(const bdl::CatalogProductDetail& d) { return codec::encode(d); }
Value serialize_catalog_list_result(const bdl::CatalogListResult& r) { return codec::encode(r); }
Value serialize_catalog_status_result(const bdl::CatalogStatusResult& r) { return codec::encode(r); }

// Puts the detail under a "product" key instead of writing its members at the top level, as the
// list and status results do.
Value serialize_catalog_detail_result(const bdl::CatalogProductDetail& product) {
  Value v = Value::object();
  v["product"] = serialize_catalog_product_detail(product);
  return v;
}

// The rows come by value so that each file name can be moved out instead of copied; fileName is
// the row's anchor_text.
std::vector<Value> downloadable_items_to_values(std::vector<bdl::DownloadableRow> rows) {
  std::vector<Value> items;
  items.reserve(rows.size());
  for (auto& row : rows) {
    Value item = Value::object();
    item["downloadableId"] = row.downloadable_id;
    item["fileName"] = std::move(row.anchor_text);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace qor::acquisition

namespace qor::codec {

using namespace bdl;

const Members<CatalogPrice>& Record<CatalogPrice>::members() {
  // The codec:: prefix is needed: inside this function a plain "members" would name the function
  // itself. The table is built on the first call and lives until the program ends, so the returned
  // reference stays valid.
  static const auto m = codec::members<CatalogPrice>(required("amount", &CatalogPrice::amount),
                                                     required("currency", &CatalogPrice::currency),
                                                     optional("high", &CatalogPrice::high, omit_when_none));
  return m;
}

const Members<CatalogProductSummary>& Record<CatalogProductSummary>::members() {
  using S = CatalogProductSummary;
  // An absent price makes the whole "price" value null; a present one is written by the price
  // table, so its high may be missing there too.
  static const auto m = codec::members<S>(
      required("productId", &S::product_id), optional("title", &S::title),
      optional("libraryType", &S::library_type), required("importedArtifacts", &S::imported_artifacts, u32),
      optional("shopName", &S::shop_name), optional("variantName", &S::variant_name),
      optional("price", &S::price), optional("imageUrl", &S::image_url), required("imageUrls", &S::image_urls),
      optional("availabilityRaw", &S::availability_raw), required("availabilityStatus", &S::availability_status),
      required("entityCount", &S::entity_count, u32), required("entityTypes", &S::entity_types));
  return m;
}

const Members<CatalogSubproduct>& Record<CatalogSubproduct>::members() {
  using S = CatalogSubproduct;
  // The raw availability may be absent while the status may not, so a variation without the text
  // still has to carry a status.
  static const auto m = codec::members<S>(
      optional("variationId", &S::variation_id), optional("name", &S::name), optional("price", &S::price),
      optional("availabilityRaw", &S::availability_raw), required("availabilityStatus", &S::availability_status));
  return m;
}

const Members<CatalogProductDetail>& Record<CatalogProductDetail>::members() {
  using D = CatalogProductDetail;
  // This is a table of its own, not an extension of the summary's: it has no importedArtifacts,
  // and libraryType and variantName come near the end. A field added to one does not appear in the
  // other.
  static const auto m = codec::members<D>(
      required("productId", &D::product_id), optional("title", &D::title), optional("price", &D::price),
      optional("imageUrl", &D::image_url), required("imageUrls", &D::image_urls),
      optional("availabilityRaw", &D::availability_raw), required("availabilityStatus", &D::availability_status),
      required("entityCount", &D::entity_count, u32), required("entityTypes", &D::entity_types),
      optional("description", &D::description), optional("shopName", &D::shop_name),
      optional("shopUrl", &D::shop_url), optional("ageRestriction", &D::age_restriction),
      required("adult", &D::adult), required("videoUrls", &D::video_urls),
      optional("sourceCategory", &D::source_category), required("subproducts", &D::subproducts),
      optional("libraryType", &D::library_type), optional("sourcePublishedAt", &D::source_published_at),
      optional("variantName", &D::variant_name));
  return m;
}

const Members<CatalogListResult>& Record<CatalogListResult>::members() {
  // The total is a field of its own and is not counted from the entries, so whoever fills the
  // result must set both.
  static const auto m = codec::members<CatalogListResult>(required("total", &CatalogListResult::total),
                                                          required("entries", &CatalogListResult::entries));
  return m;
}

const Members<CatalogRevision>& Record<CatalogRevision>::members() {
  static const auto m = codec::members<CatalogRevision>(
      optional("catalogUpdatedSeq", &CatalogRevision::catalog_updated_seq),
      required("datasetRevision", &CatalogRevision::dataset_revision));
  return m;
}

const Members<CatalogStatusResult>& Record<CatalogStatusResult>::members() {
  // Health is written as a word and revision as a nested object, for example
  // {"health":"ok","revision":{...}}, where catalogUpdatedSeq is null when there is no sequence.
  static const auto m = codec::members<CatalogStatusResult>(required("health", &CatalogStatusResult::health),
                                                            required("revision", &CatalogStatusResult::revision));
  return m;
}

}  // namespace qor::codec
