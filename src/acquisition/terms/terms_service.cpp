/*
 * Starts a terms refresh as a task and does its work. The route reads the product list,
 * fingerprints the command and submits a body that owns its job; the body then walks the products
 * one by one. Each source with a cloud file id is downloaded, its bytes cached, its parse looked
 * up or made, and the outcome stored. A document that cannot be fetched or read is recorded on its
 * source and the walk goes on, while a store or cache failure ends the task. Cancellation is asked
 * between steps, and results stored before it are not undone.
 */
#include "acquisition/terms/terms_service.h"

#include <set>

#include "acquisition/terms/terms_cache.h"
#include "acquisition/terms/terms_records.h"
#include "acquisition/terms/vn3_parser.h"
#include "bdl-store/terms.h"
#include "orchestrator/task_runtime/task_context.h"
#include "support/digest.h"
#include "support/json/json.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using support::json::Value;

TermsServiceHandle new_terms_service(std::shared_ptr<bdl::BdlStore> store, oc::TaskRuntimeHandle runtime,
                                     support::RootName terms_parent, std::shared_ptr<const TermsFetcher> fetcher,
                                     support::ClockHandle clock, PdfTextProgram pdf_text) {
  // The values go in by position, so they have to follow the field order of TermsService. The lane
  // is made here, which means the limit of one refresh at a time holds per service: two services
  // over one runtime do not share it.
  return std::make_shared<const TermsService>(TermsService{std::move(terms_parent), std::move(store), std::move(runtime),
                                                           oc::new_default_task_lane(), std::move(fetcher),
                                                           std::move(clock), std::move(pdf_text)});
}


std::expected<ProductTermsState, bdl::BdlError> StoreTermsEvidence::get_product_terms(
    std::string_view product_id) const {
  return bdl::get_product_terms(*store_, product_id);
}

oc::AppErrorV1 terms_error(std::string_view reason) {
  return oc::app_error_new("qor.terms." + std::string(reason), oc::ErrorCategory::unavailable, "errors.terms.failed",
                           "terms");
}

// The exact bytes matter because the route hashes them. Another key order or spacing would change
// the fingerprint, and a repeated command would no longer match the one recorded under its id.
std::string terms_refresh_fingerprint(std::string_view method, const std::optional<std::string>& product_id) {
  Value v = Value::object();
  v["method"] = method;
  v["productId"] = product_id ? Value(*product_id) : Value(nullptr);
  return support::json::write_compact(v);
}

std::expected<void, bdl::BdlError> capture_terms_links(bdl::BdlStore& store, std::string_view product_id,
                                                       const std::optional<std::string>& description,
                                                       std::string_view observed_at) {
  // No description is success and leaves the store untouched. A description without links still
  // reaches the store, with whatever the search returned.
  if (!description) return {};
  return bdl::store_terms_links_if_absent(store, product_id, find_terms_links_in_text(*description), observed_at);
}

std::expected<Value, oc::AppErrorV1> terms_refresh_route(const TermsServiceHandle& service,
                                                         const std::optional<std::string>& product_id,
                                                         std::string_view correlation_id, std::string_view command_id) {
  std::vector<TermsRefreshProduct> products;
  if (product_id) {
    // Two layers: the outer result fails when the store does, the inner one is empty when the
    // product does not exist.
    auto found = bdl::get_product_description(*service->store, *product_id);
    if (!found) return std::unexpected(terms_error("store_failed"));
    if (!*found) return std::unexpected(terms_error("product_not_found"));
    products.push_back({std::move((*found)->first), std::move((*found)->second)});
  } else {
    auto listed = bdl::list_products_needing_terms(*service->store);
    if (!listed) return std::unexpected(terms_error("store_failed"));
    for (auto& [id, description] : *listed) products.push_back({std::move(id), std::move(description)});
  }
  // The same text goes into the fingerprint, the idempotency record and the task's progress, so
  // the three stay in step.
  const std::string method = product_id ? "terms.refreshProduct" : "terms.refreshLibrary";
  const std::string fingerprint = support::sha256_hex(terms_refresh_fingerprint(method, product_id));
  TermsRefreshJob job{std::move(products), method, service};
  // The body owns the job by value, and the job holds a service handle, so both outlive this call
  // and stay alive while the task waits or runs.
  oc::TaskSpec spec{std::string(correlation_id),
                    [job = std::move(job)](oc::TaskContext& context) { return run_terms_refresh(job, context); }};
  // The fingerprint covers the method and the product id but not the product list. A library
  // refresh repeated under the same command id therefore still matches, even if other products
  // need terms by then.
  auto receipt = oc::submit_task_bound(service->runtime, std::move(spec),
                                       oc::CommandIdempotency{method, std::string(command_id), fingerprint},
                                       oc::TaskBinding{service->lane, product_id, !product_id});
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  Value v = Value::object();
  v["schemaVersion"] = "0.1";
  v["taskId"] = receipt->task_id;
  return v;
}

namespace {

// One refresh task's walk; each step that ends the task says so by its
// return value.
class Refresh {
 public:
  // Keeps references to the job and the context, so a Refresh must not outlive either.
  Refresh(const TermsRefreshJob& job, oc::TaskContext& context)
      : job_(job), service_(*job.service), context_(context),
        cancel_([&context] { return oc::is_task_cancel_requested(context); }) {}

  oc::TaskBodyResult run() {
    for (const TermsRefreshProduct& product : job_.products) {
      if (cancel_()) return std::nullopt;
      // Reported before the product is worked on, so the number counts finished products: three
      // products report 0, 1 and 2, and the final 3 appears only in the report.
      Value progress = Value::object();
      progress["operation"] = job_.operation;
      progress["processedProducts"] = report_.processed_products;
      oc::report_task_progress(context_, std::move(progress));
      // Has to come before the read below: on a product's first refresh this call records the
      // sources which that read then returns.
      if (!capture_terms_links(*service_.store, product.product_id, product.description, service_.clock->now_text())) {
        return std::unexpected(terms_error("store_failed"));
      }
      auto terms = bdl::get_product_terms(*service_.store, product.product_id);
      if (!terms) return std::unexpected(terms_error("store_failed"));
      if (terms->capture_problem) {
        // Too many links to trust any of them: nothing is downloaded.
        oc::mark_task_warning(context_);
        ++report_.processed_products;
        continue;
      }
      for (const bdl::TermsSourceState& source : terms->sources) {
        // The id is inserted before the work, so a source shared by several products is tried once
        // per task even if its download fails. Sources without a file id are skipped by the first
        // test and never enter the set.
        if (!source.google_file_id || !handled_.insert(source.source_id).second) continue;
        auto step = refresh_source(source);
        // The outer failure ends the task with an error; a plain false means cancelled and becomes
        // nullopt.
        if (!step) return std::unexpected(std::move(step.error()));
        if (!*step) return std::nullopt;
      }
      ++report_.processed_products;
    }
    return serialize_terms_refresh_report(report_);
  }

 private:
  // Downloads, caches, parses and stores one source: true to go on, false
  // when the task was cancelled, or the error that ends it.
  std::expected<bool, oc::AppErrorV1> refresh_source(const bdl::TermsSourceState& source) {
    const TermsSource link{source.source_id, source.source_kind, source.source_url, source.google_file_id};
    TermsFetchOutcome outcome = service_.fetcher->terms_download_task(link, cancel_);
    if (outcome.kind == TermsFetchOutcome::Kind::cancelled) return false;
    // A failed download is an outcome of the source, not of the task: it is stored with its status
    // and problem but no document, and the true below lets the other sources go on.
    if (outcome.kind == TermsFetchOutcome::Kind::failed) {
      if (!bdl::store_terms_result(*service_.store, source.source_id, outcome.status, service_.clock->now_text(),
                                   outcome.problem, std::nullopt)) {
        return std::unexpected(terms_error("store_failed"));
      }
      oc::mark_task_warning(context_);
      ++report_.problem_documents;
      return true;
    }
    if (cancel_()) return false;
    // One digest of the bytes serves as the cache's name for the file, the key for an earlier
    // parse and the mark in the new document.
    const std::string digest = support::sha256_hex(outcome.body);
    // run() passes only sources with a file id, so the dereference has a value. The bytes are
    // cached before any parsing, so they are kept even when no text can be extracted.
    if (!cache_terms_document(service_.terms_parent, source.source_kind, *source.google_file_id, digest, outcome.body)) {
      return std::unexpected(terms_error("cache_failed"));
    }
    // The parser version is part of the lookup, so raising it makes earlier parses miss and the
    // same bytes are parsed again.
    auto cached = bdl::find_cached_vn3_document(*service_.store, source.source_id, digest, VN3_PARSER_VERSION);
    if (!cached) return std::unexpected(terms_error("store_failed"));
    Vn3Document document;
    if (*cached) {
      document = std::move(**cached);
      ++report_.cached_documents;
    } else {
      auto text = extract_terms_pdf_text(outcome.body, cancel_, service_.pdf_text);
      // A failed extraction still yields a document, "unsupported" and carrying the extractor's
      // error, so it is stored and counted like any other outcome.
      document = text ? parse_vn3_terms(*text, digest)
                      : new_unparsed_vn3_document("unsupported", digest, VN3_PARSER_VERSION, text.error());
    }
    // The extractor is given cancel_ too, so a cancelled extraction can arrive here as an
    // "unsupported" document. Checking before the store call keeps that from being recorded as the
    // source's result.
    if (cancel_()) return false;
    // Storing the document clears an earlier problem of the source.
    if (!bdl::store_terms_result(*service_.store, source.source_id, document.status, service_.clock->now_text(),
                                 std::nullopt, document)) {
      return std::unexpected(terms_error("store_failed"));
    }
    // A cached document passes through here as well, so it is counted again as parsed or as a
    // problem. Warnings in a parsed document mark the task but leave it counted as parsed.
    if (document.status == "parsed") {
      ++report_.parsed_documents;
      if (!document.warnings.empty()) oc::mark_task_warning(context_);
    } else {
      ++report_.problem_documents;
      oc::mark_task_warning(context_);
    }
    return true;
  }

  const TermsRefreshJob& job_;
  const TermsService& service_;
  oc::TaskContext& context_;
  CancelTest cancel_;                // asks the task runtime; this thread only
  RefreshReport report_;             // the counters so far
  std::set<std::string> handled_;    // source ids taken up by this task, downloaded or not
};

}  // namespace

// A new Refresh for each run: the counters and the set of handled sources start empty and are not
// shared between tasks.
oc::TaskBodyResult run_terms_refresh(const TermsRefreshJob& job, oc::TaskContext& context) {
  return Refresh(job, context).run();
}

}  // namespace qor::acquisition
