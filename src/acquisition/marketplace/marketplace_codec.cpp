/*
 * Ties the members of nine marketplace records to their JSON keys and marks which keys are
 * required. The codec's encode and decode work from these tables, so a key changed here changes
 * the text written and the text accepted together. Each members() builds its table on the first
 * call, in a function-local static, and later calls return a reference to that same object. The
 * sequence of entries is the sequence of keys in the encoded text, so moving a line changes the
 * output.
 */
#include "acquisition/marketplace/marketplace_codec.h"

namespace qor::codec {

using acquisition::BoothProductExtraction;
using acquisition::BoothVariation;
using acquisition::LibraryDownloadable;
using acquisition::LibraryItem;
using acquisition::LibraryPage;
using acquisition::Search;
using acquisition::SearchProduct;
using acquisition::SearchReply;
using acquisition::TermsSource;

const Members<Search>& Record<Search>::members() {
  static const auto m = codec::members<Search>(
      required("schemaVersion", &Search::schema_version), required("query", &Search::query),
      required("sourceUrl", &Search::source_url), required("html", &Search::html));
  return m;
}

const Members<SearchProduct>& Record<SearchProduct>::members() {
  static const auto m = codec::members<SearchProduct>(
      required("productId", &SearchProduct::product_id), required("title", &SearchProduct::title),
      optional("shopName", &SearchProduct::shop_name),
      optional("sourceCategory", &SearchProduct::source_category));
  return m;
}

const Members<SearchReply>& Record<SearchReply>::members() {
  static const auto m = codec::members<SearchReply>(
      required("schemaVersion", &SearchReply::schema_version), required("query", &SearchReply::query),
      required("items", &SearchReply::items), required("truncated", &SearchReply::truncated));
  return m;
}

const Members<LibraryDownloadable>& Record<LibraryDownloadable>::members() {
  // These keys show up inside each library item's "downloadables" array, as in
  // {"downloadable_id":"5","name":"a.zip"}.
  static const auto m = codec::members<LibraryDownloadable>(
      required("downloadable_id", &LibraryDownloadable::downloadable_id),
      required("name", &LibraryDownloadable::name));
  return m;
}

const Members<LibraryItem>& Record<LibraryItem>::members() {
  // The two required keys lead, so an item encodes as "native_id", "downloadables", then the
  // descriptive fields from "title" to "thumbnail_url". The descriptive keys stay in the text as
  // null when the item has no value for them.
  static const auto m = codec::members<LibraryItem>(
      required("native_id", &LibraryItem::native_id),
      required("downloadables", &LibraryItem::downloadables),
      optional("title", &LibraryItem::title), optional("brand", &LibraryItem::brand),
      optional("shop_name", &LibraryItem::shop_name), optional("shop_url", &LibraryItem::shop_url),
      optional("variant_name", &LibraryItem::variant_name),
      optional("category", &LibraryItem::category), optional("price", &LibraryItem::price),
      optional("item_url", &LibraryItem::item_url),
      optional("thumbnail_url", &LibraryItem::thumbnail_url));
  return m;
}

const Members<LibraryPage>& Record<LibraryPage>::members() {
  static const auto m = codec::members<LibraryPage>(
      required("items", &LibraryPage::items), optional("next_page_href", &LibraryPage::next_page_href));
  return m;
}

const Members<BoothVariation>& Record<BoothVariation>::members() {
  // Lists the members in the order the struct declares them, with "availability" first because it
  // is the one value a variation must have.
  static const auto m = codec::members<BoothVariation>(
      required("availability", &BoothVariation::availability),
      optional("variation_id", &BoothVariation::variation_id),
      optional("name", &BoothVariation::name),
      optional("price_amount", &BoothVariation::price_amount),
      optional("price_currency", &BoothVariation::price_currency));
  return m;
}

const Members<BoothProductExtraction>& Record<BoothProductExtraction>::members() {
  using X = BoothProductExtraction;
  // The list members and "adult" are required because they are plain members with no absent state:
  // a page without images has an empty list. Names held in "missing" are not all keys of this
  // table: an absent "price" is reported there as "single_price" and an absent "description" as
  // "body", while "shop_url" is never reported.
  static const auto m = codec::members<X>(
      required("native_id", &X::native_id), optional("category", &X::category),
      optional("title", &X::title), optional("shop_name", &X::shop_name),
      optional("shop_url", &X::shop_url), required("adult", &X::adult),
      optional("likes", &X::likes), optional("published_date", &X::published_date),
      optional("price", &X::price), optional("price_currency", &X::price_currency),
      optional("availability", &X::availability), required("images", &X::images),
      required("videos", &X::videos), required("subproducts", &X::subproducts),
      optional("description", &X::description), required("missing", &X::missing));
  return m;
}

const Members<TermsSource>& Record<TermsSource>::members() {
  static const auto m = codec::members<TermsSource>(
      required("source_id", &TermsSource::source_id),
      required("source_kind", &TermsSource::source_kind),
      required("source_url", &TermsSource::source_url),
      optional("google_file_id", &TermsSource::google_file_id));
  return m;
}

}  // namespace qor::codec
