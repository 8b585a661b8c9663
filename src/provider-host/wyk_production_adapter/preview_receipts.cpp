/*
 * Checks the preview paths in a Bridge answer and rewrites the answer in place, so that only
 * previews which could be read stay in it. validate_preview_list makes one context per answer and
 * sends each path through check_preview_receipt, which finds it usable, leaves it out or rejects
 * the whole answer. Paths left out collect in the shared context and are returned to the caller at
 * the end. Without a project folder no preview can be read, so none is kept.
 */
#include "provider-host/wyk_production_adapter/preview_receipts.h"

#include <array>
#include <utility>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/previews.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"

namespace qor::host {

namespace {

using support::json::Value;

orchestrator::AppErrorV1 receipt_invalid(std::string detail) {
  return host_wyk_production_error("receipt_invalid", std::move(detail));
}

// Empty when the error has no parameters, no "detail" among them, or one that is not text.
std::string detail_of(const orchestrator::AppErrorV1& error) {
  if (error.params) {
    const auto it = error.params->find("detail");
    if (it != error.params->end())
      if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  }
  return {};
}

}  // namespace

// The closing slash is part of the prefix, so a path of command "12" does not pass for command
// "1". The context only borrows `project`, which must outlive it.
PreviewReceiptContext new_preview_receipt_context(const support::BeneathDir* project, std::string_view command_id) {
  return {".qor/previews/" + std::string(command_id) + "/", project, {}};
}

// True means the preview was read, false that it was noted in left_out; an error means the receipt
// itself is wrong.
std::expected<bool, orchestrator::AppErrorV1> check_preview_receipt(PreviewReceiptContext& context,
                                                                    std::string_view path) {
  if (!path.starts_with(context.prefix))
    return std::unexpected(receipt_invalid("A preview belongs to another Bridge command: " + std::string(path)));
  // A well-formed path with no folder to read from is merely left out. A malformed one goes on and
  // gets the outside-folder error below.
  if (context.project == nullptr && orchestrator::is_valid_preview_path(path)) {
    context.left_out.emplace_back(path);
    return false;
  }
  using Checked = std::expected<std::filesystem::path, orchestrator::AppErrorV1>;
  const Checked read = context.project ? orchestrator::read_bounded_preview(*context.project, path)
                                       : Checked(std::unexpected(orchestrator::preview_outside_folder_error(path)));
  if (read) return true;
  // Only an invalid preview condemns the receipt. Any other read failure, whatever its code, costs
  // just this one preview.
  if (read.error().code == std::string(orchestrator::PRODUCTION_ERROR_PREFIX) + "preview_invalid")
    return std::unexpected(receipt_invalid(std::string(path) + ": " + detail_of(read.error())));
  context.left_out.emplace_back(path);
  return false;
}

std::expected<std::vector<std::string>, orchestrator::AppErrorV1> validate_preview_list(
    Value& data, const support::BeneathDir* project, std::string_view command_id) {
  PreviewReceiptContext context = new_preview_receipt_context(project, command_id);
  // An answer without a data object is read as an empty one.
  if (!data.is_object()) data = Value::object();
  // Collected apart and stored after the loop, so an error on the way leaves the answer's own list
  // as it came.
  Value kept = Value::array();
  if (data.contains("previews")) {
    const Value& previews = data["previews"];
    // Null counts as no previews; on success the answer holds a list in either case.
    if (!previews.is_null() && !previews.is_array()) return std::unexpected(receipt_invalid("Previews are not a list."));
    std::array<bool, 3> seen{};
    static constexpr std::array<std::string_view, 3> views = {"front", "side", "back"};
    for (const Value& entry : previews.is_array() ? previews : Value::array()) {
      const bool has_both = entry.is_object() && entry.contains("view") && entry["view"].is_string() &&
                            entry.contains("path") && entry["path"].is_string();
      if (!has_both) return std::unexpected(receipt_invalid("A preview has no view or path."));
      const std::string& view = entry["view"].get_ref<const std::string&>();
      std::size_t at = views.size();
      for (std::size_t i = 0; i < views.size(); ++i)
        if (views[i] == view) at = i;
      // Exactly the two known members are allowed. The list front, side, front fails at its third
      // entry, even if the first front was left out as unreadable.
      if (entry.size() != 2 || at == views.size() || seen[at])
        return std::unexpected(receipt_invalid("Previews name each of front, side and back at most once."));
      seen[at] = true;
      auto usable = check_preview_receipt(context, entry["path"].get_ref<const std::string&>());
      if (!usable) return std::unexpected(std::move(usable.error()));
      if (*usable) kept.push_back(entry);
    }
  }
  data["previews"] = std::move(kept);
  if (data.contains("prefabs") && data["prefabs"].is_array()) {
    // These candidates are edited in place, so an error at a later one leaves the earlier ones
    // already changed.
    for (Value& prefab : data["prefabs"]) {
      if (!prefab.is_object() || !prefab.contains("preview")) continue;
      const Value& preview = prefab["preview"];
      if (!preview.is_null() && !preview.is_string())
        return std::unexpected(receipt_invalid("A candidate preview is not a path."));
      bool keep = false;
      if (preview.is_string() && !preview.get_ref<const std::string&>().empty()) {
        auto usable = check_preview_receipt(context, preview.get_ref<const std::string&>());
        if (!usable) return std::unexpected(std::move(usable.error()));
        keep = *usable;
      }
      // Null, empty and left-out previews all end as an absent member. The erase ends the life of
      // what `preview` refers to, so it has to come last.
      if (!keep) prefab.erase("preview");
    }
  }
  return std::move(context.left_out);
}

}  // namespace qor::host
