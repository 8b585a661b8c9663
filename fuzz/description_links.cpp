// The link readers of a product description over any page or text: the
// description-dependency reader (anchors of the description blocks, into a
// store of its own), the terms-link readers of a page and of a plain text,
// and the two single-link readers. Whatever the bytes:
//  - a marketplace item link gives "booth:" and a number without leading
//    zeros, and the product's own address reads back to the same id;
//  - the recorded link row lists other products only, each once;
//  - terms links come ascending by source id, each once, with the id, kind,
//    address and file id the rules give, and each one's own address
//    classifies back to the same record;
//  - what the readers find is storable: recording a page never fails.

#include <set>

#include "acquisition/catalog/description_dependencies.h"
#include "acquisition/marketplace/terms_links.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/products.h"
#include "fuzz_check.h"
#include "fuzz_entry.h"

namespace qor::fuzz::description_links_target {

namespace acq = qor::acquisition;
namespace bdl = qor::bdl;

namespace {

constexpr std::string_view kProduct = "booth:1";

bool is_product_id(std::string_view id) {
  if (!id.starts_with("booth:") || id.size() == 6 || id.size() > 26) return false;
  const std::string_view digits = id.substr(6);
  return digits.find_first_not_of("0123456789") == std::string_view::npos && digits.front() != '0';
}

bool file_id_text(std::string_view id) {
  if (id.empty() || id.size() > acq::TERMS_MAX_FILE_ID_BYTES) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void check_source(const acq::TermsSource& s) {
  const std::string& kind = s.source_kind;
  qor::fuzz::check(kind == "drive" || kind == "docs" || kind == "vn3" || kind == "link", "terms kind", kind);
  qor::fuzz::check(s.source_url.size() <= acq::TERMS_MAX_LINK_BYTES, "terms address too long", s.source_id);
  qor::fuzz::check(s.source_url.find('#') == std::string::npos, "terms address keeps a fragment", s.source_url);
  if (kind == "drive" || kind == "docs") {
    qor::fuzz::check(s.google_file_id && file_id_text(*s.google_file_id), "file id", s.source_id);
    qor::fuzz::check(s.source_id == kind + ":" + *s.google_file_id, "file source id", s.source_id);
  } else {
    qor::fuzz::check(!s.google_file_id, "file id on a plain link", s.source_id);
    qor::fuzz::check(s.source_id.size() == kind.size() + 65 && s.source_id.starts_with(kind + ":"), "link source id",
                     s.source_id);
  }
  auto again = acq::classify_terms_link(s.source_url);
  qor::fuzz::check(again && *again == s, "terms address does not classify back", s.source_url);
}

void check_sources(const std::vector<acq::TermsSource>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    check_source(list[i]);
    if (i > 0) qor::fuzz::check(list[i - 1].source_id < list[i].source_id, "terms links out of order or repeated",
                                list[i].source_id);
  }
}

void check_product_link(std::string_view href) {
  auto id = acq::product_id_from_link(href);
  if (!id) return;
  qor::fuzz::check(is_product_id(*id), "product id form", *id);
  const std::string own = acq::configured_marketplace_site().root + "/en/items/" + id->substr(6);
  qor::fuzz::check(acq::product_id_from_link(own) == id, "product address does not read back", own);
}

// One store for the whole run, refreshed now and then: observations only
// accumulate, and every check reads the one product's replaced rows.
bdl::BdlStore& store() {
  static std::unique_ptr<bdl::BdlStore> s;
  static int uses = 0;
  if (!s || ++uses % 512 == 0) {
    auto db = qor::support::sqlite::Database::open_in_memory();
    if (!db) qor::fuzz::fail("in-memory database", db.error().message);
    s = std::make_unique<bdl::BdlStore>(std::nullopt, std::move(*db));
    if (auto opened = bdl::bdl_store_open(*s); !opened) qor::fuzz::fail("store", opened.error().message());
    bdl::ProductObservation o;
    o.product_id = std::string(kProduct);
    o.native_product_id = "1";
    o.source_url = "https://market.example.com/en/items/1";
    o.status = bdl::ProductStatus::complete;
    o.content_hash = "sha256:" + std::string(64, 'a');
    o.observed_at = "2026-01-02T03:04:05.006Z";
    o.processor_version = "fuzz";
    if (auto stored = bdl::upsert_product_observation(*s, o); !stored) qor::fuzz::fail("seed", stored.error().message());
  }
  return *s;
}

void check_page(std::string_view html) {
  bdl::BdlStore& s = store();
  auto recorded = acq::record_description_dependencies(s, html, kProduct, "sha256:" + std::string(64, 'b'),
                                                       "2026-01-02T03:04:06.000Z");
  if (!recorded) qor::fuzz::fail("recording a page failed", recorded.error().message());
  auto links = bdl::list_description_links(s);
  if (!links) qor::fuzz::fail("link rows", links.error().message());
  if (auto row = links->find(std::string(kProduct)); row != links->end()) {
    std::set<std::string> seen;
    for (const auto& target : row->second) {
      qor::fuzz::check(is_product_id(target) && target != kProduct, "linked product", target);
      qor::fuzz::check(seen.insert(target).second, "linked product listed twice", target);
    }
  }
  if (auto terms = acq::find_terms_links(html)) check_sources(*terms);
}

}  // namespace

QOR_FUZZ_TARGET(description_links, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_product_link(text);
  if (auto one = acq::classify_terms_link(text)) check_source(*one);
  check_sources(acq::find_terms_links_in_text(text));
  check_page(text);
  return 0;
}

}  // namespace qor::fuzz::description_links_target
