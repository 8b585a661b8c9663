#pragma once
// The preview images a bridge answer names: each is checked once against the
// command's own preview folder and the bounded preview reader; a missing or
// unusable file is only left out (and counted), a path elsewhere or an image
// the reader refuses fails the whole answer with receipt_invalid.
// Reads file metadata only; any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/task_contract.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"

namespace qor::host {

// One answer's check state: the command's preview prefix
// ".qor/previews/<commandId>/", the open work project (none when it could not
// be opened: every preview is then left out), and the preview paths left out
// so far.
struct PreviewReceiptContext {
  std::string prefix;
  const support::BeneathDir* project = nullptr;
  std::vector<std::string> left_out;
};

PreviewReceiptContext new_preview_receipt_context(const support::BeneathDir* project, std::string_view command_id);

// true: usable; false: left out (the path was added to `context.left_out`);
// or receipt_invalid "A preview belongs to another Bridge command: <path>",
// or "<path>: <reader detail>" when the reader finds the path invalid.
std::expected<bool, orchestrator::AppErrorV1> check_preview_receipt(PreviewReceiptContext& context,
                                                                    std::string_view path);

// Checks and trims the previews of an answer's `data` in place: `previews`
// becomes the list of the usable view entries (always a list afterwards),
// and a prefab's `preview` stays only when it is a usable path. Returns the
// left-out paths, or receipt_invalid with the sentence of the first
// malformed entry (checked in order: views first, then prefabs).
std::expected<std::vector<std::string>, orchestrator::AppErrorV1> validate_preview_list(
    support::json::Value& data, const support::BeneathDir* project, std::string_view command_id);

}  // namespace qor::host
