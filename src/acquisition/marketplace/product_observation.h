#pragma once
// The product record that the BDL store's product upsert takes: one field per
// column of its products table. Built from library page items and from
// product pages.

#include <optional>
#include <string>
#include <vector>

namespace qor::acquisition {

struct SubproductObservation {
  std::optional<std::string> variation_id;
  std::optional<std::string> name;
  std::optional<std::string> price_amount;
  std::optional<std::string> price_currency;
  std::string availability;  // "available" or "sold_out"

  bool operator==(const SubproductObservation&) const = default;
};

struct ProductObservation {
  std::string product_id;         // "booth:" + native_product_id
  std::string native_product_id;  // ASCII digits (checked by the store)
  std::optional<std::string> library_type;  // "bought", "gifts", "free_downloads"
  std::optional<std::string> variant_name;
  std::string source_url;
  std::optional<std::string> final_url;
  std::string status;  // "complete" or "missing"
  std::optional<std::string> source_locale;
  std::optional<std::string> source_category;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> age_restriction;
  bool adult = false;
  std::optional<std::string> availability;
  std::optional<std::string> price_amount;
  std::optional<std::string> price_currency;
  std::optional<std::string> shop_name;
  std::optional<std::string> shop_url;
  std::vector<std::string> image_urls;
  std::vector<std::string> video_urls;
  std::vector<SubproductObservation> subproducts;
  std::optional<std::string> source_published_at;
  std::string content_hash;  // "sha256:" + 64 lowercase hex digits
  std::string observed_at;   // RFC 3339
  std::optional<std::string> run_id;
  std::string processor_version;
  std::vector<std::string> missing_fields;

  bool operator==(const ProductObservation&) const = default;
};

}  // namespace qor::acquisition
