/*
 * Checks the parameters of one fetched page, parses its HTML and stores either a single product or
 * the items of a library page. Control starts in ingest_library_page, which fills an IngestParams
 * and picks product_page or library_page from the parsed document. Items are stored before the run
 * task is touched: library_page passes the resulting counts to record_on_run, so when that fails
 * the caller gets a store failure although the items were already written. Task changes go through
 * publish, which forwards the resulting event to the host. A product page leaves run tasks alone
 * even when the request names a run.
 */
#include "provider-host/routes/acquisition/page_ingest.h"

#include "acquisition/catalog/description_dependencies.h"
#include "acquisition/catalog/sync_records.h"
#include "acquisition/catalog/sync_runs.h"
#include "acquisition/marketplace/library_page.h"
#include "acquisition/marketplace/product_page.h"
#include "bdl-store/products.h"
#include "provider-host/routes/acquisition/catalog_routes.h"
#include "provider-host/host/event_forwarding.h"
#include "support/time.h"

namespace qor::host {

namespace {

using support::json::member_of;

namespace oc = orchestrator;
namespace acq = acquisition;

// Holds values that have passed the checks in ingest_library_page: the four plain strings are
// non-empty, and a runId or libraryType that was absent, empty or not text is nullopt.
struct IngestParams {
  std::string schema_version;
  std::string html;
  std::string source_url;
  std::string fetched_at;
  std::optional<std::string> run_id;
  std::optional<std::string> library_type;
  // Stays 1 unless the request gives a non-negative integer, so -1 and 2.5 are both recorded as
  // page 1, while 0 is kept.
  std::uint64_t page_number = 1;
};

// A missing member and one of another type give the same nullopt, so callers cannot tell them
// apart.
std::optional<std::string> text_member(const Value& params, std::string_view key) {
  const Value* v = member_of(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Value ingest_error(const RequestIds& ids, std::string_view reason, std::string_view message_key,
                   std::string_view category = "validation") {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.catalog." + std::string(reason), message_key,
                              category);
}

// The two counts differ when items are rejected: a page of two cards with one bad id replies
// parsedCount 2, upsertedCount 1 and one rejected item. nextPageUrl is present even when there is
// no next page, as null.
Value page_reply(const IngestParams& p, std::uint64_t parsed, std::uint64_t upserted,
                 const std::vector<acq::RejectedItem>& rejected, const std::optional<std::string>& next) {
  Value v = Value::object();
  v["schemaVersion"] = p.schema_version;
  v["sourceUrl"] = p.source_url;
  v["parsedCount"] = parsed;
  v["upsertedCount"] = upserted;
  v["rejectedItems"] = Value::array();
  for (const auto& r : rejected) v["rejectedItems"].push_back(acq::serialize_rejected_item(r));
  v["nextPageUrl"] = next ? Value(*next) : Value(nullptr);
  return v;
}

// The source URL is built from the configured site root and the native id, not taken from the
// request. Native id "30" gives product id "booth:30" and a URL ending in "/en/items/30".
bdl::ProductObservation product_page_observation(const acq::BoothProductExtraction& e,
                                                 const std::optional<std::string>& library_type,
                                                 const std::string& content_hash, const acq::MarketplaceSite& site) {
  bdl::ProductObservation o;
  o.product_id = "booth:" + e.native_id;
  o.native_product_id = e.native_id;
  o.library_type = library_type;
  o.source_url = site.root + "/en/items/" + e.native_id;
  // The status is complete even if the extraction lacked some fields; those are listed in
  // missing_fields.
  o.status = bdl::ProductStatus::complete;
  o.source_category = e.category;
  o.title = e.title;
  o.description = e.description;
  o.adult = e.adult;
  o.availability = e.availability;
  o.price_amount = e.price;
  o.price_currency = e.price_currency;
  o.shop_name = e.shop_name;
  o.shop_url = e.shop_url;
  o.image_urls = e.images;
  o.video_urls = e.videos;
  for (const auto& v : e.subproducts) {
    o.subproducts.push_back({v.variation_id, v.name, v.price_amount, v.price_currency, v.availability});
  }
  o.source_published_at = e.published_date;
  o.content_hash = content_hash;
  // This is the host's clock, while the dependencies recorded in product_page carry the request's
  // fetchedAt.
  o.observed_at = support::utc_now_text_millis();
  o.processor_version = "catalog-sync/0.2-product";
  o.missing_fields = e.missing;
  return o;
}

// Writes the product first, then the dependencies found in its description under the same product
// id and page hash. If the second write fails, the reply is a store failure and nothing here
// undoes the first.
Value product_page(const ProviderHostState& state, const IngestParams& p, const support::html::Document& doc,
                   const RequestIds& ids) {
  bdl::BdlStore& store = *state.bdl_store;
  const auto& site = acq::configured_marketplace_site();
  auto extraction = acq::extract_booth_product(doc);
  if (!extraction) return ingest_error(ids, "not_a_library_page", "errors.catalog.notALibraryPage");
  // A library type given in the request wins. Otherwise the type already stored for this native id
  // is carried into the new observation, since the caller may not know it.
  std::optional<std::string> library = p.library_type;
  if (!library) {
    // A failed look-up only leaves the type unknown.
    if (auto found = bdl::find_library_type_for_native_id(store, extraction->native_id)) library = *found;
  }
  const std::string hash = acq::page_sha256(p.html);
  auto observation = product_page_observation(*extraction, library, hash, site);
  if (auto r = bdl::upsert_product_observation(store, observation); !r) return catalog_store_failed_reply(ids, r.error());
  if (auto r = acq::record_description_dependencies(store, p.html, observation.product_id, hash, p.fetched_at, site);
      !r) {
    return catalog_store_failed_reply(ids, r.error());
  }
  // One product is one parsed and one stored item, and the next link is null even if the page's
  // HTML contains one.
  return build_ok_response(ids.request_id, page_reply(p, 1, 1, {}, std::nullopt));
}

// False means that the store refused the change. A change that succeeds without an event still
// returns true, and the empty optional is handed on as it is.
bool publish(const ProviderHostState& state, oc::TaskStoreResult<std::optional<oc::TaskEvent>> event) {
  if (!event) return false;
  push_runtime_event(state, std::move(*event));
  return true;
}

// Records the page on its run task, creating the task (and superseding
// other unfinished runs) on its first page. False on a journal failure.
bool record_on_run(const ProviderHostState& state, const IngestParams& p, const Value& progress, bool last_page,
                   bool page_rejected) {
  oc::SqliteTaskStore& tasks = *state.task_store;
  const std::string& run_id = *p.run_id;
  auto task = oc::task_store_get_task(tasks, run_id);
  if (!task) return false;
  // The outer result tells whether the look-up worked, the inner optional whether the task exists.
  // No task means that this is the first page seen for the run.
  if (!*task) {
    auto all = oc::task_store_list_tasks(tasks);
    if (!all) return false;
    Value superseded = Value::object();
    superseded["reason"] = "superseded_by_resync";
    superseded["supersededBy"] = run_id;
    for (const auto& other : *all) {
      // The prefix test keeps downloads and other kinds of task from being cancelled here, and
      // finished runs keep the outcome they have.
      if (!other.task_id.starts_with(acq::RUN_ID_PREFIX) || other.task_id == run_id ||
          oc::task_state_is_terminal(other.state)) {
        continue;
      }
      // A run that cannot be superseded stays as it is.
      (void)publish(state, oc::task_store_apply_change(
                               tasks, other.task_id, other.revision, p.fetched_at,
                               {oc::TaskChange::Completed{std::nullopt, superseded, oc::TaskState::cancelled}}));
    }
    // Inserted after the cancellations, so the host receives the events of the superseded runs
    // before those of the new one.
    auto inserted = oc::task_store_insert_task(tasks, oc::NewTask{run_id, run_id, p.fetched_at});
    if (!inserted) return false;
    push_runtime_event(state, std::move(inserted->second));
  }
  // Reads the task again for every change, because each applied change raises the revision and the
  // store must be given the current one. Reusing a revision across two changes would make the
  // second one stale.
  auto change = [&](const oc::TaskChange& c) -> bool {
    auto current = oc::task_store_get_task(tasks, run_id);
    if (!current || !*current) return false;
    return publish(state, oc::task_store_apply_change(tasks, run_id, (*current)->revision, p.fetched_at, c));
  };
  auto current = oc::task_store_get_task(tasks, run_id);
  if (!current || !*current) return false;
  const oc::TaskState now = (*current)->state;
  // A finished run, including one cancelled by a newer run, takes no further changes. Its late
  // page counts as a success because the items are already stored.
  if (oc::task_state_is_terminal(now)) return true;
  // The first page walks the task through preparing to running, with the same progress on both
  // steps: a new task at revision 1 ends at 3. Later pages add a single progress change instead.
  if (now == oc::TaskState::queued) {
    if (!change({oc::TaskChange::StateChanged{progress, oc::TaskState::preparing}})) return false;
    if (!change({oc::TaskChange::StateChanged{progress, oc::TaskState::running}})) return false;
  } else if (!change({oc::TaskChange::Progress{progress}})) {
    return false;
  }
  // The last page has had its progress recorded above before the run is completed, so completing
  // takes one more revision.
  if (!last_page) return true;
  const auto end = page_rejected ? oc::TaskState::succeeded_with_warnings : oc::TaskState::succeeded;
  return change({oc::TaskChange::Completed{std::nullopt, progress, end}});
}

// A rejected item does not fail the page; it is listed in the reply beside the items that were
// stored.
Value library_page(const ProviderHostState& state, const IngestParams& p, const support::html::Document& doc,
                   const RequestIds& ids) {
  auto parsed = acq::parse_library_page(doc);
  if (!parsed) return ingest_error(ids, "not_a_library_page", "errors.catalog.notALibraryPage");
  const std::string hash = acq::page_sha256(p.html);
  auto stored = acq::store_library_page_items(*state.bdl_store, *parsed, hash, p.fetched_at, p.run_id,
                                              p.library_type, acq::RejectionText::store_message);
  const std::uint64_t count = parsed->items.size();
  // Without a run id the items are stored and no task is created or changed.
  if (p.run_id) {
    const Value progress =
        library_page_progress(p.page_number, count, stored.upserted, stored.rejected.size(), parsed->next_page_href);
    // A page without a next link is the last one and completes the run.
    if (!record_on_run(state, p, progress, !parsed->next_page_href, !stored.rejected.empty())) {
      return catalog_store_failed_reply(ids);
    }
  }
  return build_ok_response(ids.request_id,
                           page_reply(p, count, stored.upserted, stored.rejected, parsed->next_page_href));
}

}  // namespace

// A run task gets this object as its progress and, on the last page, also as its final result.
Value library_page_progress(std::uint64_t page, std::uint64_t parsed, std::uint64_t upserted, std::uint64_t rejected,
                            const std::optional<std::string>& next_page_url) {
  Value v = Value::object();
  v["page"] = page;
  v["pageParsedCount"] = parsed;
  v["pageUpsertedCount"] = upserted;
  v["pageRejectedCount"] = rejected;
  v["nextPageUrl"] = next_page_url ? Value(*next_page_url) : Value(nullptr);
  return v;
}

// The schema is checked before the other parameters, so version "0.4" with empty html reports
// unsupported_schema, not invalid_params. For the versions served here, nothing is stored until
// every parameter has passed.
Value ingest_library_page(const ProviderHostState& state, const Value& request, const RequestIds& ids) {
  const Value* given = member_of(request, "params");
  const Value params = given ? *given : Value(nullptr);
  auto schema = text_member(params, "schemaVersion");
  if (schema == "0.3") return handle_catalog_sync_request(state, "catalog.ingestLibraryPage", request, ids);
  // A missing or non-text version is nullopt, which differs from both strings and is refused here.
  // That makes the dereference below valid.
  if (schema != "0.1" && schema != "0.2") {
    return ingest_error(ids, "unsupported_schema", "errors.catalog.unsupportedSchema");
  }
  IngestParams p;
  p.schema_version = *schema;
  auto html = text_member(params, "html");
  auto source = text_member(params, "sourceUrl");
  auto fetched = text_member(params, "fetchedAt");
  // fetchedAt only has to be non-empty text; its form is not checked, so "whenever" gets through.
  if (!html || html->empty() || !source || source->empty() || !fetched || fetched->empty()) {
    return ingest_error(ids, "invalid_params", "errors.catalog.invalidParams");
  }
  p.html = std::move(*html);
  p.source_url = std::move(*source);
  p.fetched_at = std::move(*fetched);
  if (auto run = text_member(params, "runId"); run && !run->empty()) {
    // Only sync-run ids: any other id could name a task of another kind.
    if (!acq::is_catalog_run_id(*run)) return ingest_error(ids, "invalid_params", "errors.catalog.invalidParams");
    p.run_id = std::move(*run);
  }
  // An empty word counts as not given, but an unknown one such as "Bought" refuses the whole
  // request.
  if (auto library = text_member(params, "libraryType"); library && !library->empty()) {
    if (!acq::library_type_from_word(*library)) {
      return ingest_error(ids, "invalid_params", "errors.catalog.invalidParams");
    }
    p.library_type = std::move(*library);
  }
  // The JSON library keeps signed and unsigned integers apart, and a non-negative number set from
  // a signed int is held as signed. The second branch accepts those; any other value is ignored
  // without an error.
  if (const Value* n = member_of(params, "pageNumber"); n && n->is_number_unsigned()) {
    p.page_number = n->get<std::uint64_t>();
  } else if (n && n->is_number_integer() && n->get<std::int64_t>() >= 0) {
    p.page_number = static_cast<std::uint64_t>(n->get<std::int64_t>());
  }
  auto doc = support::html::Document::parse(p.html);
  // Whatever is not a product page goes to library_page, whose parser refuses a page that is
  // neither kind.
  if (acq::is_product_page(doc)) return product_page(state, p, doc, ids);
  return library_page(state, p, doc, ids);
}

}  // namespace qor::host
