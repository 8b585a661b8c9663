/*
 * Runs library syncs as tasks: a run is begun, takes pages one at a time in a fixed order, and is
 * finished with an outcome. The state lives in the task store. Each step loads the newest
 * checkpoint from the run's events, checks the request against it and appends an event with the
 * updated checkpoint. Page items go to the product store before their receipt is appended. Begin,
 * page and finish can be repeated, and a matching repeat answers from what is stored without
 * writing again.
 */
#include "acquisition/catalog/sync_runs.h"

#include <algorithm>
#include <charconv>

#include "acquisition/marketplace/library_observation.h"
#include "acquisition/marketplace/library_page.h"
#include "bdl-store/products.h"

namespace qor::acquisition {

namespace {

namespace oc = orchestrator;
using support::json::Value;
using SyncCheckpoint = catalog_sync::Checkpoint;
using catalog_sync::Receipt;

const SyncReason INVALID = "invalid_params";
const SyncReason STORE_FAILED = "store_failed";
const SyncReason NOT_FOUND = "run_not_found";

// Compares ASCII ranges directly, so the answer does not depend on the locale.
bool run_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// Narrower than the run id set: no capitals, hyphens or colons. "sign_in_redirect" passes,
// "sign-in" does not.
bool error_code_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'; }

// There are two levels to check: an error means the store could not be read, and an empty optional
// means there is no such task.
SyncResult<std::optional<oc::StoredTask>> read_task(oc::SqliteTaskStore& tasks, std::string_view run_id) {
  auto task = oc::task_store_get_task(tasks, run_id);
  if (!task) return std::unexpected(STORE_FAILED);
  return std::move(*task);
}

// Reads the run task and applies one change at its current revision,
// publishing the stored event.
SyncResult<void> append_run_event(const SyncContext& ctx, std::string_view run_id, std::string_view now,
                                  const oc::TaskChange& change) {
  auto task = read_task(ctx.tasks, run_id);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::unexpected(NOT_FOUND);
  // Uses the revision read just above, so a caller that appends twice needs no revision of its
  // own.
  auto event = oc::task_store_apply_change(ctx.tasks, run_id, (*task)->revision, now, change);
  if (!event) return std::unexpected(STORE_FAILED);
  // Publishing comes after the store has taken the change, so listeners do not hear of an event
  // that was not stored. When the store returns no event, nothing is published and the call still
  // succeeds.
  if (*event) ctx.publish(std::move(**event));
  return {};
}

// Works for any parameter record with a schema_version and a run_id. The codec's detailed message
// is replaced by invalid_params.
template <class T>
SyncResult<T> decode_params(const Value& params) {
  auto decoded = codec::decode<T>(params);
  if (!decoded) return std::unexpected(INVALID);
  if (auto ok = validate_catalog_run_id(decoded->schema_version, decoded->run_id); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*decoded);
}

// The library list is checked before the store is touched, so a refused request leaves no task
// behind.
SyncResult<Value> begin(const SyncContext& ctx, const Value& params, std::string_view now, bool recovery) {
  auto request = decode_params<catalog_sync::Begin>(params);
  if (!request) return std::unexpected(request.error());
  const auto& types = request->library_types;
  if (types.empty() || types.size() > 3) return std::unexpected(INVALID);
  // Compares each entry with those after it. For bought, gifts, bought the first entry finds its
  // match at the third. Distinct entries matter later, because page_step uses the number of
  // finished libraries as an index into this list.
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (std::find(types.begin() + static_cast<std::ptrdiff_t>(i) + 1, types.end(), types[i]) != types.end()) {
      return std::unexpected(INVALID);
    }
  }
  auto existing = read_task(ctx.tasks, request->run_id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // A repeat answers the run as it stands; nothing is written.
    auto checkpoint = load_catalog_run_checkpoint(ctx.tasks, request->run_id);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    // The comparison includes order, since the order decides which library is read first: bought,
    // gifts does not match gifts, bought.
    if (checkpoint->library_types != types) return std::unexpected(SyncReason("run_conflict"));
    return catalog_run_status(ctx.tasks, *checkpoint, recovery);
  }
  auto inserted = oc::task_store_insert_task(
      ctx.tasks, oc::NewTask{request->run_id, request->run_id, std::string(now)});
  if (!inserted) return std::unexpected(STORE_FAILED);
  ctx.publish(std::move(inserted->second));
  SyncCheckpoint checkpoint;
  checkpoint.run_id = request->run_id;
  checkpoint.library_types = types;
  // Both state changes carry the empty checkpoint as payload, so the run can be loaded from its
  // events before any page has arrived.
  const Value payload = serialize_library_sync_checkpoint(checkpoint);
  // The task passes through preparing to reach running. Each step is an event of its own and
  // raises the revision, which append_run_event reads afresh.
  for (auto to : {oc::TaskState::preparing, oc::TaskState::running}) {
    if (auto ok = append_run_event(ctx, request->run_id, now, {oc::TaskChange::StateChanged{payload, to}}); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return catalog_run_status(ctx.tasks, checkpoint, false);
}

// Reads without writing, so it also answers during recovery and reports that in
// recoveryDisposition.
SyncResult<Value> status(const SyncContext& ctx, const Value& params, bool recovery) {
  auto request = decode_params<catalog_sync::Status>(params);
  if (!request) return std::unexpected(request.error());
  auto checkpoint = load_catalog_run_checkpoint(ctx.tasks, request->run_id);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  return catalog_run_status(ctx.tasks, *checkpoint, recovery);
}

// The order of checks matters. An already accepted page is answered before the run's state is
// examined, so a client that lost the reply can still get it after the run has ended. Everything
// up to the parse is a plain check, and a refusal there leaves the run at the same next page.
SyncResult<Value> page_step(const SyncContext& ctx, const Value& params, std::string_view now, bool recovery) {
  auto request = decode_params<catalog_sync::Page>(params);
  if (!request) return std::unexpected(request.error());
  const auto& page = *request;
  // The source address is not checked here, because it is later compared with the exact address
  // expected.
  if (page.html.empty() || page.fetched_at.empty() || page.page_number < 1 || page.page_number > MAX_RUN_PAGES) {
    return std::unexpected(INVALID);
  }
  auto checkpoint = load_catalog_run_checkpoint(ctx.tasks, page.run_id);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto task = read_task(ctx.tasks, page.run_id);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::unexpected(NOT_FOUND);
  // Comes before the lookup of receipts, so during recovery even a repeated page is refused.
  if (recovery) return std::unexpected(SyncReason("inspect_required"));

  // Identifies the page by the HTML received, so a repeat with changed content can be told apart.
  const std::string page_hash = page_sha256(page.html);
  auto& receipts = checkpoint->receipts;
  // Page n has its receipt at n - 1. With two receipts, page 2 is a repeat and is compared with
  // receipts[1], while page 3 goes on as new.
  if (page.page_number <= receipts.size()) {
    // The same page again answers its receipt, whatever the run's state.
    const Receipt& receipt = receipts[page.page_number - 1];
    if (receipt.page_hash == page_hash && receipt.library_type == page.library_type &&
        receipt.source_url == page.source_url) {
      return serialize_page_result(receipt.result);
    }
    return std::unexpected(SyncReason("page_conflict"));
  }
  if (oc::task_state_is_terminal((*task)->state)) return std::unexpected(SyncReason("run_terminal"));
  // Once cancellation has been requested no new page is taken; finish then closes the run as
  // cancelled.
  if ((*task)->cancel_requested) return std::unexpected(SyncReason("cancelled"));
  // The number of finished libraries is the index of the current one. For bought, gifts with
  // bought finished, the size is 1 and types[1] asks for gifts.
  const auto completed = completed_library_types(*checkpoint);
  const auto& types = checkpoint->library_types;
  if (completed.size() >= types.size()) return std::unexpected(SyncReason("run_complete"));
  // Page numbers count across the whole run. If bought took pages 1 and 2, the first gifts page is
  // number 3, although its address ends in ?page=1.
  if (page.page_number != receipts.size() + 1 || page.library_type != types[completed.size()]) {
    return std::unexpected(SyncReason("page_out_of_order"));
  }
  std::string expected;
  if (!receipts.empty() && receipts.back().library_type == page.library_type) {
    const Receipt& last = receipts.back();
    // Keeps the dereference in the next step from reaching an absent link.
    if (!last.result.next_page_url) return std::unexpected(SyncReason("page_out_of_order"));
    // The link was stored as it was found on the page and is checked here, when it is first
    // followed.
    auto next = validate_next_page_url(page.library_type, last.source_url, *last.result.next_page_url, ctx.site);
    if (!next) return std::unexpected(next.error());
    expected = std::move(*next);
  } else {
    expected = library_address(page.library_type, ctx.site) + "?page=1";
  }
  // The addresses are compared as text, so another spelling of the same page is refused as out of
  // order.
  if (page.source_url != expected) return std::unexpected(SyncReason("page_out_of_order"));

  auto doc = support::html::Document::parse(page.html);
  // A product page is ruled out first; it gets the same reason as a page that cannot be parsed as
  // a library.
  if (is_product_page(doc)) return std::unexpected(SyncReason("not_a_library_page"));
  auto parsed = parse_library_page(doc, ctx.site);
  if (!parsed) return std::unexpected(SyncReason("not_a_library_page"));

  PageResult result;
  result.source_url = page.source_url;
  result.parsed_count = parsed->items.size();
  // The items are written before the receipt. If the event below cannot be stored, the items
  // remain but the page is not counted, so the same page number is still the next one expected.
  auto stored = store_library_page_items(ctx.store, *parsed, page_hash, page.fetched_at, page.run_id,
                                         std::string(library_type_word(page.library_type)), RejectionText::fixed,
                                         ctx.site);
  result.upserted_count = stored.upserted;
  result.rejected_items = std::move(stored.rejected);
  result.next_page_url = parsed->next_page_href;
  // This changes the loaded copy. The receipt becomes part of the run when the Progress event
  // stores the whole checkpoint.
  receipts.push_back(Receipt{page.library_type, page.source_url, page_hash, result});
  if (auto ok = append_run_event(ctx, page.run_id, now,
                                 {oc::TaskChange::Progress{serialize_library_sync_checkpoint(*checkpoint)}});
      !ok) {
    return std::unexpected(ok.error());
  }
  return serialize_page_result(result);
}

oc::AppErrorV1 failed_run_error(const std::string& run_id, const std::string& cause, std::uint64_t pages,
                                std::uint64_t parsed, std::uint64_t upserted, std::uint64_t rejected) {
  oc::AppErrorV1 e;
  // One cause gets a code of its own, so a caller can ask for a new sign-in; other causes share
  // sync_failed and remain readable in the cause parameter.
  e.code = cause == "sign_in_redirect" ? "qor.catalog.sign_in_required" : "qor.catalog.sync_failed";
  e.category = oc::ErrorCategory::validation;
  e.message_key = "errors.catalog.syncFailed";
  e.correlation_id = run_id;
  // Counts are passed as double, which holds whole numbers exactly up to 2^53.
  e.params = oc::ParamMap{{"cause", oc::ParamValue{cause}},
                          {"pages", oc::ParamValue{static_cast<double>(pages)}},
                          {"parsedCount", oc::ParamValue{static_cast<double>(parsed)}},
                          {"upsertedCount", oc::ParamValue{static_cast<double>(upserted)}},
                          {"rejectedCount", oc::ParamValue{static_cast<double>(rejected)}}};
  return e;
}

// Validates the request, then the stored run, then picks the final state. Refusals write nothing,
// so a run refused as incomplete can still take its remaining pages.
SyncResult<Value> finish(const SyncContext& ctx, const Value& params, std::string_view now, bool recovery) {
  // The codec reads an explicit null as absent; the run refuses it.
  if (params.is_object()) {
    auto it = params.find("errorCode");
    if (it != params.end() && it->is_null()) return std::unexpected(INVALID);
  }
  auto request = decode_params<catalog_sync::Finish>(params);
  if (!request) return std::unexpected(request.error());
  using catalog_sync::Outcome;
  // A failed outcome needs an error code and a completed one must not have any. For cancelled and
  // page_limit_reached the code is optional.
  if (!request->error_code) {
    if (request->outcome == Outcome::failed) return std::unexpected(INVALID);
  } else {
    const auto& code = *request->error_code;
    if (code.empty() || code.size() > 128 || !std::all_of(code.begin(), code.end(), error_code_char) ||
        request->outcome == Outcome::completed) {
      return std::unexpected(INVALID);
    }
  }
  auto checkpoint = load_catalog_run_checkpoint(ctx.tasks, request->run_id);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto task = read_task(ctx.tasks, request->run_id);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::unexpected(NOT_FOUND);
  // A repeated finish answers the stored end.
  if (oc::task_state_is_terminal((*task)->state)) return catalog_run_status(ctx.tasks, *checkpoint, recovery);
  // Comes after the terminal check, so a run that has already ended can still be answered during
  // recovery.
  if (recovery) return std::unexpected(SyncReason("inspect_required"));

  const auto [parsed, upserted, rejected] = sum_page_counts(*checkpoint);
  oc::TaskState state = oc::TaskState::cancelled;
  std::optional<oc::AppErrorV1> error;
  // A pending cancel request outranks the outcome sent, even completed or failed. No error is
  // attached, so errorCode stays null.
  if (request->outcome == Outcome::cancelled || (*task)->cancel_requested) {
    state = oc::TaskState::cancelled;
  } else if (request->outcome == Outcome::failed || request->outcome == Outcome::page_limit_reached) {
    state = oc::TaskState::failed;
    // Without a code, page_limit_reached itself becomes the cause. The counts let the message say
    // how far the run came.
    error = failed_run_error(request->run_id, request->error_code.value_or("page_limit_reached"),
                             checkpoint->receipts.size(), parsed, upserted, rejected);
  } else {
    // The lists must agree in content and order. With bought, gifts requested and only bought read
    // to its last page, the run is incomplete.
    if (completed_library_types(*checkpoint) != checkpoint->library_types) {
      return std::unexpected(SyncReason("run_incomplete"));
    }
    // A single rejected entry on any page is enough for the warning state.
    state = rejected == 0 ? oc::TaskState::succeeded : oc::TaskState::succeeded_with_warnings;
  }
  // The stored task still has its old state at this point, so the three values that the change
  // will alter are overwritten by hand. The revision is raised by one for the single event about
  // to be appended.
  auto result = catalog_run_status(ctx.tasks, *checkpoint, false);
  if (!result) return std::unexpected(result.error());
  (*result)["state"] = std::string(codec::word(state));
  (*result)["revision"] = (*task)->revision + 1;
  (*result)["errorCode"] = error ? Value(error->code) : Value(nullptr);
  if (auto ok = append_run_event(ctx, request->run_id, now,
                                 {oc::TaskChange::Completed{error, std::move(*result), state}});
      !ok) {
    return std::unexpected(ok.error());
  }
  // Reads the task again, so the answer shows what was stored and not the body prepared above.
  return catalog_run_status(ctx.tasks, *checkpoint, false);
}

}  // namespace

namespace {

// Stores each item of the page in turn on `db`; every item's observation and
// its file list are separate writes, so one refused item leaves the others.
StoredItems store_items(support::sqlite::Database& db, const LibraryPage& page, std::string_view page_hash,
                        std::string_view fetched_at, const std::optional<std::string>& run_id,
                        const std::optional<std::string>& library_type, RejectionText text,
                        const MarketplaceSite& site) {
  StoredItems out;
  // Chooses between a fixed sentence and the store's own message; the rejection code is the same
  // either way.
  auto reason = [text](const bdl::BdlError& e, std::string_view fixed) {
    return text == RejectionText::fixed ? std::string(fixed) : e.message();
  };
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    const LibraryItem& item = page.items[i];
    auto observation = build_library_item_observation(item, page_hash, fetched_at, run_id, library_type, site);
    if (auto ok = bdl::upsert_product_observation(db, observation); !ok) {
      out.rejected.push_back(
          {i, "qor.catalog.invalid_observation", reason(ok.error(), "Product observation was rejected")});
      // Skips the file list, because the product it would belong to was refused.
      continue;
    }
    // Counted before the files are written, so an item whose file list fails counts as stored and
    // also adds a rejection. Three items with one such failure give 3 upserted and 1 rejected.
    ++out.upserted;
    if (item.downloadables.empty()) continue;
    std::vector<bdl::DownloadableObservation> files;
    for (const auto& d : item.downloadables) {
      // A number too large for the store's id is left out.
      if (auto id = bdl::parse_decimal_i64(d.downloadable_id)) files.push_back({*id, d.name});
    }
    // If all ids were left out above, this call still runs, with an empty list.
    if (auto ok = bdl::upsert_product_downloadables(db, observation.product_id, files, fetched_at, run_id,
                                                    library_type);
        !ok) {
      out.rejected.push_back({i, "qor.catalog.downloadables_capture_failed",
                              reason(ok.error(), "Downloadable observation could not be persisted")});
    }
  }
  return out;
}

}  // namespace

StoredItems store_library_page_items(bdl::BdlStore& store, const LibraryPage& page, std::string_view page_hash,
                                     std::string_view fetched_at, const std::optional<std::string>& run_id,
                                     const std::optional<std::string>& library_type, RejectionText text,
                                     const MarketplaceSite& site) {
  // The lock is held until the function returns, so both attempts run on the same connection
  // without giving it up in between.
  auto conn = store.lock();
  auto& db = conn.get();
  // The whole page is written in one transaction, each item under a savepoint
  // of its own, so a page costs one synced commit rather than two per item.
  // When that transaction cannot begin or commit, nothing of it stays and the
  // items are stored one transaction at a time, each reporting its own fate.
  if (auto batch = bdl::WriteTransaction::begin(db)) {
    // These counts belong to the batch. If the commit fails they are discarded with it, and the
    // second pass counts from zero, so no item is counted twice.
    auto out = store_items(db, page, page_hash, fetched_at, run_id, library_type, text, site);
    if (batch->commit()) return out;
  }
  // The batch object ends with the if statement, so it is gone before this pass opens transactions
  // of its own.
  return store_items(db, page, page_hash, fetched_at, run_id, library_type, text, site);
}

bool is_catalog_run_id(std::string_view text) {
  // Testing the prefix first makes the iterator offset below valid. The length is in bytes and
  // includes the prefix.
  if (text.size() < 14 || text.size() > 128 || !text.starts_with(RUN_ID_PREFIX)) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(RUN_ID_PREFIX.size()), text.end(), run_id_char);
}

// A wrong version and a malformed id give the same reason.
SyncResult<void> validate_catalog_run_id(std::string_view schema_version, std::string_view run_id) {
  if (schema_version != "0.3" || !is_catalog_run_id(run_id)) return std::unexpected(INVALID);
  return {};
}

// The address has no query; callers append "?page=" themselves.
std::string library_address(LibraryType t, const MarketplaceSite& site) {
  switch (t) {
    case LibraryType::bought: return site.account_origin + "/library";
    case LibraryType::gifts: return site.account_origin + "/library/gifts";
    case LibraryType::free_downloads: return site.account_origin + "/library/free_downloads";
  }
  // Reached for a value outside the three enumerators, so that the function returns on every path.
  return site.account_origin + "/library";
}

// Turns a link found on a page into a full address, and accepts it only if it stays in the same
// library. With a previous address ending in /library/gifts?page=2, the link "?page=3" gives the
// address ending in /library/gifts?page=3.
SyncResult<std::string> validate_next_page_url(LibraryType t, std::string_view previous, std::string_view link,
                                               const MarketplaceSite& site) {
  const SyncReason refused = "next_page_url_not_allowed";
  std::string resolved;
  if (link.starts_with("https://")) {
    resolved = link;
  } else if (link.starts_with("/") && !link.starts_with("//")) {
    // A link starting with two slashes was excluded, because it would name a host of its own.
    resolved = site.account_origin + std::string(link);
  } else if (link.starts_with("?")) {
    // Drops the old query from the previous address. Without a question mark find returns npos,
    // and the whole address is kept.
    resolved = std::string(previous.substr(0, previous.find('?'))) + std::string(link);
  } else {
    return std::unexpected(refused);
  }
  // Including "?page=" in the prefix keeps the libraries apart: /library/gifts?page=2 does not
  // begin with /library?page=, so it is refused for bought.
  const std::string prefix = library_address(t, site) + "?page=";
  if (!resolved.starts_with(prefix)) return std::unexpected(refused);
  std::string_view number = std::string_view(resolved).substr(prefix.size());
  // One plus sign is allowed and removed for the check, since from_chars does not read it. The
  // returned address still contains it.
  if (number.starts_with("+")) number.remove_prefix(1);
  // Requires digits to the end, so a further parameter such as 2&sort=x or a fragment is refused.
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(refused);
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The number has to fit 32 bits: 4294967295 passes, 4294967296 is out of range, and zero is
  // refused.
  if (ec != std::errc() || end != number.data() + number.size() || value == 0) return std::unexpected(refused);
  return resolved;
}

// A receipt without a next link marks the end of its library, so the result follows the order in
// which libraries were finished.
std::vector<LibraryType> completed_library_types(const SyncCheckpoint& checkpoint) {
  std::vector<LibraryType> done;
  for (const auto& r : checkpoint.receipts) {
    if (!r.result.next_page_url) done.push_back(r.library_type);
  }
  return done;
}

// Rejected counts entries, not items, so upserted and rejected can add up to more than parsed.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> sum_page_counts(const SyncCheckpoint& checkpoint) {
  std::uint64_t parsed = 0, upserted = 0, rejected = 0;
  for (const auto& r : checkpoint.receipts) {
    parsed += r.result.parsed_count;
    upserted += r.result.upserted_count;
    rejected += r.result.rejected_items.size();
  }
  return {parsed, upserted, rejected};
}

SyncResult<SyncCheckpoint> load_catalog_run_checkpoint(oc::SqliteTaskStore& tasks, std::string_view run_id) {
  auto events = oc::task_store_events_after(tasks, run_id, 0);
  if (!events) return std::unexpected(STORE_FAILED);
  // Goes from the newest event back, because each checkpoint holds the whole progress and the
  // latest one is enough. Events with another kind of payload are passed over.
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    const Value& p = it->payload;
    if (!p.is_object()) continue;
    auto op = p.find("operation");
    // The string test has to come first, since get_ref requires the value to hold a string.
    if (op == p.end() || !op->is_string() || op->get_ref<const std::string&>() != "catalog.sync") continue;
    auto checkpoint = codec::decode<SyncCheckpoint>(p);
    // A damaged newest checkpoint is a store failure. Falling back to an older one would lose
    // receipts without notice.
    if (!checkpoint) return std::unexpected(STORE_FAILED);
    return std::move(*checkpoint);
  }
  return std::unexpected(NOT_FOUND);
}

// Combines two sources: state, revision and error come from the task as stored now, and the
// libraries, pages and counts come from the caller's checkpoint.
SyncResult<Value> catalog_run_status(oc::SqliteTaskStore& tasks, const SyncCheckpoint& checkpoint, bool recovery) {
  auto task = read_task(tasks, checkpoint.run_id);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::unexpected(NOT_FOUND);
  const oc::StoredTask& t = **task;
  const auto [parsed, upserted, rejected] = sum_page_counts(checkpoint);
  auto words = [](const std::vector<LibraryType>& types) {
    Value a = Value::array();
    for (auto x : types) a.push_back(serialize_library_type(x));
    return a;
  };
  Value v = Value::object();
  v["schemaVersion"] = "0.3";
  v["runId"] = checkpoint.run_id;
  v["taskId"] = t.task_id;
  v["revision"] = t.revision;
  v["state"] = std::string(codec::word(t.state));
  v["cancellationRequested"] = t.cancel_requested;
  v["recoveryDisposition"] = recovery ? "inspect_required" : "none";
  v["libraryTypes"] = words(checkpoint.library_types);
  v["completedLibraryTypes"] = words(completed_library_types(checkpoint));
  v["pages"] = checkpoint.receipts.size();
  v["parsedCount"] = parsed;
  v["upsertedCount"] = upserted;
  v["rejectedCount"] = rejected;
  // Shows the last page's link as it was found, not resolved. It is null before the first page and
  // also when a library has just ended, so null alone does not mean that the run is complete.
  v["nextPageUrl"] = checkpoint.receipts.empty() || !checkpoint.receipts.back().result.next_page_url
                         ? Value(nullptr)
                         : Value(*checkpoint.receipts.back().result.next_page_url);
  v["errorCode"] = t.error ? Value(t.error->code) : Value(nullptr);
  return v;
}

// Sends each method name to its handler. Status takes no time because it writes no event, and an
// unknown name is answered with invalid_params.
SyncResult<Value> catalog_sync_routes_handle(const SyncContext& ctx, std::string_view method, const Value& params,
                                             std::string_view now, bool recovery) {
  if (method == "catalog.beginLibrarySync") return begin(ctx, params, now, recovery);
  if (method == "catalog.librarySyncStatus") return status(ctx, params, recovery);
  if (method == "catalog.ingestLibraryPage") return page_step(ctx, params, now, recovery);
  if (method == "catalog.finishLibrarySync") return finish(ctx, params, now, recovery);
  return std::unexpected(INVALID);
}

}  // namespace qor::acquisition
