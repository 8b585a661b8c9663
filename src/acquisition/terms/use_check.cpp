/*
 * Turns stored terms evidence into a verdict on a planned use. `product_terms_detail` reads one
 * product, picks a baseline document and marks items on which the usable documents disagree as
 * "unknown"; `check_use_against_preset` then judges the preset's letters for each requested
 * product. Findings go through `raise_use_decision`, which can only move a decision upwards on the
 * `severity` scale, so the order of the checks shapes the list of entries but not the verdict. The
 * product results are merged into one combination that carries the worst decision.
 */
#include "acquisition/terms/use_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "acquisition/terms/vn3_tables.h"
#include "acquisition/terms/vn3_text.h"

namespace qor::acquisition {
namespace {

// Ranks decisions so that the worst one wins. Any word not listed, "conforms" included, ranks 0,
// so raising with such a word adds a blocking entry but leaves the decision as it was.
int severity(std::string_view decision) {
  if (decision == "contact_licensor") return 1;
  if (decision == "unknown") return 2;
  if (decision == "nonconforming") return 3;
  return 0;
}

// Returns the first item with this letter, so a later duplicate is not seen. The pointer refers
// into `items` and is valid only until that vector is changed or destroyed.
const TermItem* find_item(const std::vector<TermItem>& items, std::string_view letter) {
  for (const auto& i : items) {
    if (i.item == letter) return &i;
  }
  return nullptr;
}

// Only these four codes on item X count; another code on X, or the same code on another letter,
// does not make the special note uncertain.
bool has_x_special_note_warning(const std::vector<TermWarning>& warnings) {
  static constexpr std::array<std::string_view, 4> kCodes = {"missing_item", "duplicate_item",
                                                             "unknown_heading", "summary_conflict"};
  return std::any_of(warnings.begin(), warnings.end(), [](const TermWarning& w) {
    return w.item == "X" && std::find(kCodes.begin(), kCodes.end(), w.code) != kCodes.end();
  });
}

std::string_view advisory_reason(const TermItem* item) {
  if (item == nullptr) return "modified_asset_distribution_unknown";
  if (item->value == "permitted") return "modified_asset_distribution_separate";
  if (item->value == "contact_licensor") return "modified_asset_distribution_contact_required";
  if (item->value == "prohibited") return "modified_asset_distribution_prohibited";
  return "modified_asset_distribution_unknown";
}

bool contains(const std::vector<std::string>& letters, std::string_view l) {
  return std::find(letters.begin(), letters.end(), l) != letters.end();
}

// Raises the decisions of one preset item.
void judge_item(UseDecision& d, const std::string& product_id, const Preset& preset, const std::string& letter,
                const TermItem* item) {
  if (item == nullptr) {
    raise_use_decision(d, product_id, nullptr, "unknown", "missing_item");
  } else if (item->value == "prohibited") {
    raise_use_decision(d, product_id, item, "nonconforming", "prohibited");
  } else if (item->value == "contact_licensor") {
    raise_use_decision(d, product_id, item, "contact_licensor", "contact_licensor");
  } else if (item->value == "permitted") {
    if (item->condition) {
      d.conditions.push_back(RequiredCondition{product_id, letter, *item->condition});
      if (preset.commercial && (item->condition == "private_use_only" || item->condition == "non_profit_only")) {
        raise_use_decision(d, product_id, item, "nonconforming", "commercial_use_not_permitted");
      }
    }
    // An item without a condition also differs from "commercial_and_non_profit", so a plain
    // "permitted" is not enough for these letters. With "private_use_only" under a commercial
    // preset both checks fire: two entries are added, and the decision stays "nonconforming" (3)
    // because "unknown" (2) ranks lower.
    if (contains(preset.explicit_commercial, letter) && item->condition != "commercial_and_non_profit") {
      raise_use_decision(d, product_id, item, "unknown", "commercial_permission_unknown");
    }
  } else {
    raise_use_decision(d, product_id, item, "unknown", "unknown_item");
  }
}

template <typename T>
void append_all(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::vector<std::pair<const TermsSourceState*, const TermsDocument*>> usable_vn3_documents(
    const std::vector<TermsSourceState>& sources) {
  std::vector<std::pair<const TermsSourceState*, const TermsDocument*>> usable;
  for (const auto& s : sources) {
    if (s.status == "parsed" && s.document && s.document->status == "parsed") {
      usable.emplace_back(&s, &*s.document);
    }
  }
  return usable;
}

std::expected<TermsDetail, bdl::BdlError> product_terms_detail(const TermsEvidence& store,
                                                                   std::string_view product_id) {
  auto state = store.get_product_terms(product_id);
  if (!state) return std::unexpected(state.error());
  TermsDetail detail;
  // The state is moved into `detail` before the usable documents are looked up, because their
  // pointers must refer to `detail.sources` and not to the temporary state.
  static_cast<ProductTermsState&>(detail) = std::move(*state);

  auto usable = usable_vn3_documents(detail.sources);
  // Without a usable document the effective items stay empty, so a use check reports
  // "missing_item" for each preset item.
  if (usable.empty()) return detail;

  auto baseline_it = std::find_if(usable.begin(), usable.end(),
                                  [](const auto& u) { return u.second->language == "ja"; });
  const TermsDocument& baseline = *(baseline_it != usable.end() ? baseline_it : usable.begin())->second;
  detail.effective_items = baseline.items;
  // This copy stays unchanged while `effective_items` is edited below. Comparing with the edited
  // list would report false conflicts: if an English s1 prohibits C and the Japanese baseline s2
  // permits it, s1 turns C into "unknown", and s2 would then seem to disagree with itself.
  const std::vector<TermItem> baseline_items = baseline.items;
  detail.effective_language = baseline.language;
  const std::string pid(product_id);

  for (const auto& [source, doc] : usable) {
    append_all(detail.warnings, doc->warnings);
    if (doc->special_note && !doc->special_note->empty()) {
      detail.special_notes.push_back(SpecialNote{pid, source->source_id, doc->language, *doc->special_note});
    }
    bool summary_conflict_x = std::any_of(doc->warnings.begin(), doc->warnings.end(), [](const TermWarning& w) {
      return w.code == "summary_conflict" && w.item == "X";
    });
    if (summary_conflict_x) {
      const TermItem* x = find_item(doc->items, "X");
      // A conflicting summary is listed beside the detailed note, unless it amounts to "none" or
      // equals that note. An absent `special_note` counts as different, so the summary is still
      // reported.
      if (x != nullptr && x->summary_raw_text && !is_none_text(*x->summary_raw_text) &&
          x->summary_raw_text != doc->special_note) {
        detail.special_notes.push_back(SpecialNote{pid, source->source_id, doc->language, *x->summary_raw_text});
      }
    }
    for (auto& effective : detail.effective_items) {
      // X stands for the special note, whose texts are collected above instead of being compared.
      if (effective.item == "X") continue;
      const TermItem* base = find_item(baseline_items, effective.item);
      // `effective_items` starts as a copy of the baseline and keeps its letters, so a miss here
      // means that this invariant was broken.
      if (base == nullptr) {
        std::fprintf(stderr, "selected baseline\n");
        std::abort();
      }
      const TermItem* theirs = find_item(doc->items, effective.item);
      // A letter absent from the other document counts as disagreement, and so does a differing
      // condition under the same value. Letters found only in the other document are not visited.
      bool agrees = theirs != nullptr && theirs->value == base->value && theirs->condition == base->condition;
      if (agrees) continue;
      bool same_language = doc->language == detail.effective_language;
      detail.warnings.push_back(
          TermWarning{same_language ? "multiple_document_conflict" : "language_conflict", effective.item});
      effective.value = "unknown";
      effective.condition.reset();
    }
  }
  if (detail.effective_language != "ja") detail.warnings.push_back(TermWarning{"english_reference_only", std::nullopt});
  detail.has_special_note = !detail.special_notes.empty();
  return detail;
}

void raise_use_decision(UseDecision& decision, std::string_view product_id, const TermItem* effective_item,
                        std::string_view word, std::string_view reason) {
  BlockingItem b;
  b.product_id = std::string(product_id);
  if (effective_item != nullptr) {
    b.item = effective_item->item;
    b.term_key = effective_item->term_key;
  }
  b.reason = std::string(reason);
  decision.blocking_items.push_back(std::move(b));
  if (severity(word) > severity(decision.decision)) decision.decision = std::string(word);
}

std::expected<UseCheck, UseCheckError> check_use_against_preset(const TermsEvidence& store,
                                                                std::string_view preset_id,
                                                                const std::vector<std::string>& product_ids) {
  const Preset* preset = find_terms_preset(preset_id);
  if (preset == nullptr) return std::unexpected(UseCheckError{NotFound{"preset"}});

  UseCheck check;
  check.preset_id = preset->id;
  for (const auto& product_id : product_ids) {
    auto detail = product_terms_detail(store, product_id);
    if (!detail) return std::unexpected(UseCheckError{std::move(detail.error())});

    ProductUseDecision d;
    d.product_id = product_id;
    d.source_state = detail->state;
    d.special_notes = detail->special_notes;
    d.has_special_note = detail->has_special_note;

    // The state itself serves as the reason, for example "link_only". The item checks still run
    // afterwards and add their own entries.
    if (detail->state != "parsed") raise_use_decision(d, product_id, nullptr, "unknown", detail->state);
    if (has_x_special_note_warning(detail->warnings)) {
      raise_use_decision(d, product_id, nullptr, "unknown", "special_note_unknown");
    }
    for (const auto& letter : preset->items) {
      judge_item(d, product_id, *preset, letter, find_item(detail->effective_items, letter));
    }
    // Advisories do not touch the decision: a product whose advisory item is "prohibited" can
    // still conform.
    for (const auto& letter : preset->advisory_items) {
      const TermItem* item = find_item(detail->effective_items, letter);
      BlockingItem advisory{product_id, letter, std::nullopt, std::string(advisory_reason(item))};
      if (item != nullptr) advisory.term_key = item->term_key;
      d.advisories.push_back(std::move(advisory));
    }

    if (d.decision == "conforms") check.matching_product_ids.push_back(product_id);
    if (severity(d.decision) > severity(check.combination.decision)) check.combination.decision = d.decision;
    // These calls copy from `d`, so they must come before it is moved into `products`.
    append_all(check.combination.blocking_items, d.blocking_items);
    append_all(check.combination.conditions, d.conditions);
    append_all(check.combination.special_notes, d.special_notes);
    append_all(check.combination.advisories, d.advisories);
    check.products.push_back(std::move(d));
  }
  check.combination.has_special_note = !check.combination.special_notes.empty();
  return check;
}

}  // namespace qor::acquisition
