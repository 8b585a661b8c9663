/*
 * Pins the exact JSON text of check items, key order included, and checks that an encoded item
 * decodes to an equal one.
 */
#include "orchestrator/environment/check_items.h"

#include <gtest/gtest.h>

namespace qor::orchestrator::check_items_test {
namespace {

using support::json::Value;

TEST(CheckItems, JsonForm) {
  EnvironmentCheckItemV1 plain;
  plain.check_id = "steam";
  plain.presence = Presence::not_detected;
  EnvironmentCheckItemV1 failed;
  failed.check_id = "unity_hub";
  failed.zone = CheckZone::create;
  failed.presence = Presence::detection_failed;
  failed.error_code = "qor.env.read_failed";
  // EF BF BD is the UTF-8 form of U+FFFD; the expected text holds it as raw bytes, while the
  // backslash comes out escaped.
  failed.facts["path"] = "C:\\x\xef\xbf\xbd";
  failed.facts["count"] = 2;
  // Neither the facts' keys nor this array are in alphabetical order, so any sorting on the way
  // out would fail the comparison.
  failed.facts["libraries"] = Value::array({"b", "a"});
  EnvironmentCheckItemV1 detected = failed;
  detected.presence = Presence::detected;
  detected.error_code.reset();
  detected.facts = Value::object();

  EXPECT_EQ(support::json::write_compact(environment_check_items_json({plain, failed, detected})),
            R"([{"schemaVersion":1,"checkId":"steam","zone":"play","presence":"not_detected","errorCode":null,"facts":{}},)"
            R"({"schemaVersion":1,"checkId":"unity_hub","zone":"create","presence":"detection_failed",)"
            R"("errorCode":"qor.env.read_failed","facts":{"path":"C:\\x)" "\xef\xbf\xbd" R"(","count":2,"libraries":["b","a"]}},)"
            R"({"schemaVersion":1,"checkId":"unity_hub","zone":"create","presence":"detected","errorCode":null,"facts":{}}])");
  EXPECT_EQ(support::json::write_compact(environment_check_items_json({})), "[]");
}

TEST(CheckItems, ReadsBackItsOwnForm) {
  EnvironmentCheckItemV1 item;
  item.check_id = "disk";
  item.presence = Presence::detected;
  item.facts["freeBytes"] = 12;
  // The item has no error code, so this also covers null in the JSON coming back as an empty
  // optional.
  const auto back = codec::decode<EnvironmentCheckItemV1>(environment_check_item_json(item));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, item);
}

}  // namespace
}  // namespace qor::orchestrator
