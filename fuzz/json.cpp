// The JSON value reader. Whatever it accepts must write out and read back to
// the same value (compact and pretty texts alike), and the compact text is a
// fixed point; whatever it refuses must be refused with a place in the text.

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "support/json/json.h"

namespace qor::fuzz::json_target {

namespace json = qor::support::json;

QOR_FUZZ_TARGET(json, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v) {
    qor::fuzz::check(qor::fuzz::has_position_within(v.error().message, text), "refusal without a place in the text",
                     v.error().message);
    // A tighter depth limit never lets through what the default refuses.
    qor::fuzz::check(!json::parse(text, {.max_depth = 3}), "accepted at depth 3 but refused at the default");
    return 0;
  }
  const std::string compact = json::write_compact(*v);
  auto again = json::parse(compact);
  if (!again) qor::fuzz::fail("compact text does not read back", again.error().message);
  qor::fuzz::check(json::equal_strict(*v, *again, true), "compact text reads back as another value", compact);
  qor::fuzz::check(json::write_compact(*again) == compact, "compact text is no fixed point", compact);

  const std::string pretty = json::write_pretty(*v);
  auto from_pretty = json::parse(pretty);
  if (!from_pretty) qor::fuzz::fail("pretty text does not read back", from_pretty.error().message);
  qor::fuzz::check(json::write_compact(*from_pretty) == compact, "pretty text reads back as another value", pretty);

  if (auto shallow = json::parse(text, {.max_depth = 3})) {
    qor::fuzz::check(json::write_compact(*shallow) == compact, "depth limit changes the value read");
  }
  (void)json::digest_json_value(*v);
  return 0;
}

}  // namespace qor::fuzz::json_target
