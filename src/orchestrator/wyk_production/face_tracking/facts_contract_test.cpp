// The face-tracking facts contract: the editor's sample passes, each rule
// one step past its limit is refused, and values that do not read at all
// are told apart.

#include "orchestrator/wyk_production/face_tracking/facts_contract.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::facts_contract_test {
namespace {

using support::json::Value;

// Not a message of the parser: outcome() returns it for success, so that a case can state its
// expected result as one string.
constexpr const char* kOk = "ok";
// This text and the next repeat the parser's wording exactly, so rewording either message there
// breaks the cases that expect it.
constexpr const char* kUnreadable = "Invalid face tracking facts.";
constexpr const char* kExceeds = "Face tracking evidence exceeds its contract.";

// Parses the fixture anew on every call, so a caller may alter the result without affecting the
// next case.
Value sample() { return *support::json::parse(test_support::read_fixture("face-tracking-facts.json")); }

std::string menu_id(int n) {
  // Room for 64 digits and the terminating null.
  char text[65];
  // The zero padding gives the full length for small numbers and `x` prints lower-case digits, as
  // the contract demands: 10 becomes 63 zeros and an "a". Different numbers give different ids.
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

// The defaults keep every menu rule, so a list built from different numbers can break only the
// limit on its length.
Value menu(int n, std::string menu_path = "Tools/Creator/Apply", std::string script = "Assets/Creator/Editor/A.cs") {
  return Value{{"id", menu_id(n)}, {"sourceId", "src-1"}, {"scriptPath", std::move(script)},
               {"menuPath", std::move(menu_path)}};
}

// The index makes the entries differ: texts(3, "p") gives "p0", "p1", "p2". A list that is one too
// long is therefore refused for its length and not for a repeated entry.
std::vector<std::string> texts(int count, const std::string& stem) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

// Reduces a parse to one comparable string, either kOk or the detail of the error. Both kinds of
// refusal share one code, checked here for every refused value, so only the detail tells an
// unreadable value from one that breaks a limit.
std::string outcome(const Value& value) {
  const auto r = parse_face_tracking_facts(value);
  if (r) return kOk;
  EXPECT_EQ(r.error().code, "qor.wyk_production.receipt_invalid");
  return std::get<std::string>(r.error().params->at("detail"));
}

// Each case starts from the valid sample and applies its own change. Where a limit has a pair of
// cases, such as 65536 and 65537 bits, the accepted value sits on the limit and the refused one a
// single step past it, which pins down the comparison as inclusive.
TEST(FaceTrackingFactsContract, SampleAndEachLimit) {
  using Change = std::function<void(Value&)>;
  const auto at = [](const char* pointer) { return Value::json_pointer(pointer); };
  const auto set = [&](const char* pointer, Value v) -> Change {
    // The change runs later, in the loop at the end, when the parameters of `set` no longer exist,
    // so it has to hold copies. Assigning to a key that is absent adds it, which is what the
    // extra-key cases rely on.
    return [=](Value& f) { f[at(pointer)] = v; };
  };
  // Lengths count the whole path: "T/" and 398 letters make the 400 that still pass.
  const auto first_menu_path = [&](std::string path) { return set("/patchMenus/0/menuPath", std::move(path)); };
  // For the case one past the limit, "Assets/" gives 7 characters, the filler 1015 and ".cs" 3,
  // which makes 1025 with no other rule broken.
  const auto first_script = [&](std::string path) { return set("/patchMenus/0/scriptPath", std::move(path)); };
  const auto menus = [](int count) -> Change {
    return [count](Value& f) {
      f["patchMenus"] = Value::array();
      // Numbering from 0 keeps the ids unique, so 65 menus fail on the count alone.
      for (int i = 0; i < count; ++i) f["patchMenus"].push_back(menu(i));
    };
  };
  const auto meshes = [](int count) -> Change {
    return [count](Value& f) {
      // A copy, not a reference, because the next line replaces the list it comes from. Meshes
      // need not be unique, so repeating one of them 128 times is accepted.
      const Value one = f["meshes"][1];
      f["meshes"] = Value::array();
      for (int i = 0; i < count; ++i) f["meshes"].push_back(one);
    };
  };
  const auto teeth_profiles = [](std::function<void(Value&)> change) -> Change {
    // Hands over the list inside the value itself, so erasing, swapping or overwriting profiles
    // takes effect in the facts under test.
    return [change](Value& f) { change(f["meshes"][1]["profiles"]); };
  };

  // `name` serves only to identify a case when it fails; `expected` is compared with the whole
  // string from outcome().
  const struct {
    const char* name;
    Change change;
    const char* expected;
  } cases[] = {
      {"the editor's sample", [](Value&) {}, kOk},
      // What is checked before anything else.
      {"schema 0.2", set("/schemaVersion", "0.2"), kExceeds},
      {"other evidence", set("/evidence", "user"), kExceeds},
      {"runtime", set("/runtime", "vrcft"), kExceeds},
      {"built budget", set("/builtParameterBudget", "256"), kExceeds},
      {"state word", set("/state", "Observed"), kExceeds},
      {"no avatar", set("/state", "no_avatar"), kOk},
      {"observed but truncated", set("/truncated", true), kExceeds},
      {"partial and truncated", [](Value& f) { f["state"] = "partial"; f["truncated"] = true; }, kOk},
      {"observedAt 64", set("/observedAt", std::string(64, '1')), kOk},
      {"observedAt 65", set("/observedAt", std::string(65, '1')), kExceeds},
      {"observedAt empty", set("/observedAt", ""), kExceeds},
      {"observedAt tab", set("/observedAt", "2026\t"), kExceeds},
      // Parameter bits.
      {"bits 65536", set("/sourceSyncedParameterBits", 65536), kOk},
      {"bits 65537", set("/sourceSyncedParameterBits", 65537), kExceeds},
      {"bits without parameters",
       [](Value& f) { f["expressionParametersObserved"] = false; f["sourceSyncedParameterBits"] = 8; }, kExceeds},
      {"no bits without parameters",
       [](Value& f) { f["expressionParametersObserved"] = false; f["sourceSyncedParameterBits"] = 0; }, kOk},
      {"bits negative", set("/sourceSyncedParameterBits", -1), kUnreadable},
      {"bits past 32 bits", set("/sourceSyncedParameterBits", 4294967296ull), kUnreadable},
      // Meshes.
      {"128 meshes", meshes(128), kOk},
      {"129 meshes", meshes(129), kExceeds},
      {"renderer empty", set("/meshes/0/renderer", ""), kOk},
      {"renderer 1024", set("/meshes/0/renderer", std::string(1024, 'r')), kOk},
      {"renderer 1025", set("/meshes/0/renderer", std::string(1025, 'r')), kExceeds},
      {"renderer control", set("/meshes/0/renderer", "Body\x7f"), kExceeds},
      {"blend shapes 65537", set("/meshes/0/blendShapeCount", 65537), kExceeds},
      {"missing mesh with shapes", set("/meshes/1/missingMesh", true), kExceeds},
      {"missing mesh without shapes",
       [](Value& f) {
         Value& m = f["meshes"][1];
         m["missingMesh"] = true;
         m["blendShapeCount"] = 0;
         // With zero blend shapes a single matched name would already be too many, so the lists
         // are emptied to leave only the missing-mesh rule under test.
         for (auto& p : m["profiles"]) p["matched"] = Value::array();
       },
       kOk},
      {"two profiles", teeth_profiles([](Value& p) { p.erase(2); }), kExceeds},
      {"arkit twice", teeth_profiles([](Value& p) { p[1] = p[0]; }), kExceeds},
      {"unknown profile", teeth_profiles([](Value& p) { p[2]["id"] = "sranipal-core13-v1"; }), kExceeds},
      {"arkit counts 51", teeth_profiles([](Value& p) { p[0]["referenceCount"] = 51; }), kExceeds},
      {"profiles reordered", teeth_profiles([](Value& p) { std::swap(p[0], p[2]); }), kOk},
      {"more matched than shapes",
       [](Value& f) {
         f["meshes"][1]["blendShapeCount"] = 4;
         // Five names stay below even the smallest reference count, 12, so it is the limit of 4
         // shapes that refuses them.
         f["meshes"][1]["profiles"][0]["matched"] = texts(5, "m");
       },
       kExceeds},
      {"matched past the vocabulary",
       [](Value& f) {
         // Raising the shapes to 100 leaves room for 13 names, so the refusal comes from the
         // profile's reference count of 12.
         f["meshes"][0]["blendShapeCount"] = 100;
         f["meshes"][0]["profiles"][1]["matched"] = texts(13, "u");
       },
       kExceeds},
      {"matched repeated", set("/meshes/0/profiles/2/matched", Value{"a", "a"}), kExceeds},
      {"matched empty name", set("/meshes/0/profiles/2/matched", Value{""}), kExceeds},
      {"matched 101 characters", set("/meshes/0/profiles/2/matched", Value{std::string(101, 'm')}), kExceeds},
      // Parameters and components.
      {"1024 parameters", set("/parameters", texts(1024, "p")), kOk},
      {"1025 parameters", set("/parameters", texts(1025, "p")), kExceeds},
      {"parameter 256", set("/parameters", Value{std::string(256, 'p')}), kOk},
      {"parameter 257", set("/parameters", Value{std::string(257, 'p')}), kExceeds},
      {"parameter 256 non-ASCII", set("/parameters", Value{[] {
         std::string s;
         // Each step adds one "é" of two bytes, giving 512 bytes but 256 characters. The case
         // passes only if the limit counts characters.
         for (int i = 0; i < 256; ++i) s += "\xc3\xa9";
         return s;
       }()}), kOk},
      {"parameter repeated", set("/parameters", Value{"FT/a", "FT/a"}), kExceeds},
      {"parameter line feed", set("/parameters", Value{"FT\na"}), kExceeds},
      {"64 components", set("/components", texts(64, "c")), kOk},
      {"65 components", set("/components", texts(65, "c")), kExceeds},
      // Creator menus.
      {"64 menus", menus(64), kOk},
      {"65 menus", menus(65), kExceeds},
      {"repeated id", set("/patchMenus/1/id", "81275d4a53e4d3b7189db934bc88771ec1752e10b02bbddc89a31f729465e233"),
       kExceeds},
      {"id in capitals", set("/patchMenus/0/id", "81275D4A53E4D3B7189DB934BC88771EC1752E10B02BBDDC89A31F729465E233"),
       kExceeds},
      {"id 63 digits", set("/patchMenus/0/id", std::string(63, 'a')), kExceeds},
      {"source 100", set("/patchMenus/0/sourceId", std::string(100, 's')), kOk},
      {"source 101", set("/patchMenus/0/sourceId", std::string(101, 's')), kExceeds},
      {"source empty", set("/patchMenus/0/sourceId", ""), kExceeds},
      {"menu under GameObject", first_menu_path("GameObject/Apply"), kExceeds},
      {"menu under VRChat SDK", first_menu_path("VRChat SDK/Apply"), kExceeds},
      {"menu under Window", first_menu_path("Window/Apply"), kExceeds},
      {"menu under window", first_menu_path("window/Apply"), kOk},
      {"menu under CONTEXT", first_menu_path("CONTEXT/Apply"), kExceeds},
      {"menu with //", first_menu_path("Tools//Apply"), kExceeds},
      {"menu ending in /", first_menu_path("Tools/Apply/"), kExceeds},
      {"menu with %", first_menu_path("Tools/Apply %g"), kExceeds},
      {"menu with #", first_menu_path("Tools/Apply #g"), kExceeds},
      {"menu with &", first_menu_path("Tools/Apply &g"), kExceeds},
      {"menu with space underscore", first_menu_path("Tools/Apply _g"), kExceeds},
      {"menu with underscore", first_menu_path("Tools/Apply_g"), kOk},
      {"menu without /", first_menu_path("Apply"), kExceeds},
      {"menu 400", first_menu_path("T/" + std::string(398, 'a')), kOk},
      {"menu 401", first_menu_path("T/" + std::string(399, 'a')), kExceeds},
      {"script .CS", first_script("Assets/Creator/Editor/ApplyFt.CS"), kOk},
      {"script .Cs", first_script("Assets/Creator/Editor/ApplyFt.Cs"), kOk},
      {"script ..", first_script("Assets/Creator/../ApplyFt.cs"), kExceeds},
      {"script .", first_script("Assets/./ApplyFt.cs"), kExceeds},
      {"script //", first_script("Assets//ApplyFt.cs"), kExceeds},
      {"script outside Assets", first_script("Packages/Creator/ApplyFt.cs"), kExceeds},
      {"script with backslashes", first_script("Assets\\Creator\\ApplyFt.cs"), kExceeds},
      {"script with colon", first_script("Assets/C:/ApplyFt.cs"), kExceeds},
      {"script not C#", first_script("Assets/Creator/ApplyFt.js"), kExceeds},
      {"script 1025", first_script("Assets/" + std::string(1015, 'a') + ".cs"), kExceeds},
      // Values that do not read at all.
      {"extra key", set("/note", "x"), kUnreadable},
      {"key missing", [](Value& f) { f.erase("components"); }, kUnreadable},
      {"mesh extra key", set("/meshes/0/lod", 1), kUnreadable},
      {"menu extra key", set("/patchMenus/0/note", "x"), kUnreadable},
      {"wrong type", set("/truncated", "false"), kUnreadable},
      {"null", [](Value& f) { f = nullptr; }, kUnreadable},
      {"array form", [](Value& f) {
         Value a = Value::array();
         // Keeps the values and drops their keys. The parser has to turn this form away by its
         // object test, before the record reader sees it.
         for (auto& [k, v] : f.items()) a.push_back(v);
         f = a;
       }, kUnreadable},
  };
  for (const auto& c : cases) {
    // A fresh sample per case keeps the changes from adding up.
    Value facts = sample();
    c.change(facts);
    // A failed expectation does not end the loop, so one run reports every failing case by name.
    EXPECT_EQ(outcome(facts), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qor::orchestrator::facts_contract_test
