/*
 * Builds the JSON parts of the overlay snapshot from the task store and the two production
 * folders. Each builder lists its source afresh and keeps nothing between calls, so the task cards
 * and the download list come from separate readings and may differ if a task moves on in between.
 * A failed listing ends its builder with the error, whereas a missing or mistyped member in a plan
 * or record just becomes empty text.
 */
#include "provider-host/host/overlay.h"

#include <algorithm>

#include "orchestrator/approved_plan_store.h"
#include "orchestrator/production_docs/build_record_store.h"

namespace qor::host {

namespace oc = orchestrator;
namespace fs = std::filesystem;
using support::json::Value;

namespace {

// The member's text, or the empty text when missing or not a string.
std::string text_of(const Value& doc, std::string_view name) {
  // A listed document may be any JSON value: for [1,2] each member reads as empty text.
  if (!doc.is_object()) return {};
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The later document among equal keys wins, so the scan keeps >=.
const Value* greatest_by(const std::vector<Value>& docs, std::string_view member) {
  const Value* held = nullptr;
  for (const auto& d : docs) {
    // Compares plain text, which follows time as long as the stamps share one format:
    // "2026-03-02T10:00:00Z" beats "2026-03-02T09:00:00Z". A document without the member counts as
    // "" and loses to any that has text.
    if (!held || text_of(d, member) >= text_of(*held, member)) held = &d;
  }
  // Null just for an empty list. Otherwise it points into the caller's vector, which must stay
  // alive and unchanged while the result is used.
  return held;
}

}  // namespace

oc::TaskStoreResult<Value> collect_overlay_task_cards(oc::SqliteTaskStore& store) {
  auto tasks = oc::task_store_list_tasks(store);
  if (!tasks) return std::unexpected(tasks.error());
  Value cards = Value::array();
  for (const auto& t : *tasks) {
    Value card = Value::object();
    card["taskId"] = t.task_id;
    card["state"] = std::string(oc::task_state_word(t.state));
    card["correlationId"] = t.correlation_id;
    cards.push_back(std::move(card));
  }
  return cards;
}

oc::TaskStoreResult<Value> collect_overlay_download_progress(oc::SqliteTaskStore& store) {
  auto tasks = oc::task_store_list_tasks(store);
  if (!tasks) return std::unexpected(tasks.error());
  Value active = Value::array();
  for (const auto& t : *tasks) {
    // The prefix is case-sensitive and includes the hyphen, so "dl" and "DL-3" are not downloads.
    // A failed download drops out here but keeps its task card.
    if (!t.task_id.starts_with("dl-") || oc::task_state_is_terminal(t.state)) continue;
    Value p = Value::object();
    p["downloadId"] = t.correlation_id;
    p["state"] = std::string(oc::task_state_word(t.state));
    p["updatedAt"] = t.updated_at;
    active.push_back(std::move(p));
  }
  return active;
}

std::expected<Value, std::string> build_overlay_production_card(const oc::StoreFolder& plans,
                                                                const oc::StoreFolder& records) {
  auto plan_docs = oc::list_approved_plans(plans);
  // Returns before the records are read, so when both folders are bad the caller sees the plans'
  // error.
  if (!plan_docs) return std::unexpected(plan_docs.error().message);
  Value card = Value::object();
  if (const Value* plan = greatest_by(*plan_docs, "createdAt")) {
    Value s = Value::object();
    s["planId"] = text_of(*plan, "planId");
    s["planStatus"] = text_of(*plan, "status");
    s["createdAt"] = text_of(*plan, "createdAt");
    s["recipeId"] = text_of(*plan, "recipeId");
    card["currentPlan"] = std::move(s);
  } else {
    // An explicit null keeps the member in the card, so readers find both names even when a folder
    // is empty.
    card["currentPlan"] = nullptr;
  }
  auto record_docs = oc::list_build_records(records);
  if (!record_docs) return std::unexpected(record_docs.error().message);
  // Chosen independently of the plan above: the latest record may belong to another plan.
  if (const Value* record = greatest_by(*record_docs, "finishedAt")) {
    Value s = Value::object();
    s["buildId"] = text_of(*record, "buildId");
    s["planId"] = text_of(*record, "planId");
    s["status"] = text_of(*record, "status");
    s["finishedAt"] = text_of(*record, "finishedAt");
    card["latestRecord"] = std::move(s);
  } else {
    card["latestRecord"] = nullptr;
  }
  return card;
}

}  // namespace qor::host
