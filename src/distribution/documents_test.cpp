/*
 * Checks how strictly the document parsers read: which spellings of a document are accepted, and
 * which fault the error names for the rest. Most tests walk a table of texts or edits through one
 * parser and look for a fragment of the expected message. The small active document exercises the
 * general JSON rules, while number and nesting rules are tested by changing one spot of a valid
 * manifest. Cases that a JSON value cannot express are made by replacing pieces of the text.
 */
#include "distribution/documents.h"

#include <gtest/gtest.h>

#include <string>

#include "distribution/release_test_util.h"

namespace qor::dist::documents_test {
namespace {

using support::json::Value;

// The smallest complete record with several keys, used as the base that the table cases extend on
// either side.
const std::string kActive =
    R"({"schemaVersion":"0.1","hostManifest":"h","wykManifest":"w"})";

// Failures must be sentences with a position, never a snake_case code.
void expect_sentence(const Error& e, std::string_view needle) {
  EXPECT_NE(e.find(needle), std::string::npos) << e;
  // The position is what tells a reader's sentence from an error code such as
  // "component_integrity_failed", which has none.
  EXPECT_NE(e.find(" at line "), std::string::npos) << e;
  EXPECT_NE(e.find(' '), std::string::npos) << e;
}

TEST(StrictReader, DocumentShape) {
  // `failure` is a fragment of the message and not the whole of it, so the line and column need
  // not be repeated for every case.
  struct Case {
    std::string text;
    const char* failure;  // nullptr: read
  };
  const Case cases[] = {
      {kActive, nullptr},
      {kActive + "\n", nullptr},
      {kActive + "\r\n", nullptr},
      {kActive + " \t ", nullptr},
      {" \n" + kActive, nullptr},
      {R"({"wykManifest":"w","schemaVersion":"0.1","hostManifest":"h"})", nullptr},
      {R"({"schemaVersion":"0.1","hostManifest":"\u0068","wykManifest":"w"})", nullptr},
      {R"({"schem\u0061Version":"0.1","hostManifest":"h","wykManifest":"w"})", nullptr},
      {"", "EOF"},
      {"  \n\t", "EOF"},
      {"\xEF\xBB\xBF" + kActive, "expected value"},
      {kActive + "x", "trailing characters"},
      {kActive + kActive, "trailing characters"},
      {kActive + std::string(1, '\0'), "trailing characters"},
      {kActive + "\f", "trailing characters"},
      {R"({"schemaVersion":"0.1","hostManifest":"h","wykManifest":"w","schemaVersion":"0.1"})", "duplicate field `schemaVersion`"},
      {R"({"schemaVersion":"0.1","hostManifest":"h","wykManifest":"w","runtimeManifest":"r"})", "unknown field `runtimeManifest`"},
      {R"({"SchemaVersion":"0.1","hostManifest":"h","wykManifest":"w"})", "unknown field `SchemaVersion`"},
      {R"({"schemaVersion":"0.1","wykManifest":"w"})", "missing field `hostManifest`"},
      {R"({"wykManifest":"w"})", "missing field `schemaVersion`"},
      {R"({"schemaVersion":null,"hostManifest":"h","wykManifest":"w"})", "invalid type: null"},
      {R"({"schemaVersion":1,"hostManifest":"h","wykManifest":"w"})", "invalid type: number"},
      {R"({"schemaVersion":"0.1","hostManifest":"h","wykManifest":"w",})", "trailing comma"},
      {R"({"schemaVersion":"0.1" "hostManifest":"h"})", "expected `,` or `}`"},
      {R"({"schemaVersion":"0.1","hostManifest":"h","wykManifest":"w")", "EOF"},
      {R"({"schemaVersion":"0.1","hostManifest":"a)" "\x01" R"(","wykManifest":"w"})", "control character"},
      {R"({"schemaVersion":"0.1","hostManifest":"\ud800","wykManifest":"w"})", "escape"},
      {R"({"schemaVersion":"0.1","hostManifest":")" "\xff" R"(","wykManifest":"w"})", "invalid"},
      {R"(["0.1","h","w"])", "invalid type: sequence"},
      {R"("text")", "invalid type: string"},
      {"null", "invalid type: null"},
      {"{schemaVersion:1}", "key must be a string"},
  };
  for (const Case& c : cases) {
    const auto r = parse_active(c.text);
    if (c.failure == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so r.error() is not
      // touched after a successful read.
      EXPECT_TRUE(r) << c.text << " -> " << r.error();
      if (r) {
        EXPECT_EQ(r->host_manifest, "h");
        EXPECT_EQ(r->schema_version, "0.1");
      }
    } else {
      // Has to be an ASSERT: the next line reads r.error(), which may only be accessed when there
      // is no value.
      ASSERT_FALSE(r) << c.text;
      expect_sentence(r.error(), c.failure);
    }
  }
}

TEST(StrictReader, ErrorsCarryLineAndColumn) {
  // The text lacks "wykManifest" as well, but the unknown key is met first, on the fourth line,
  // while a missing key can only be established at the end of the record.
  const auto r = parse_active("{\n  \"schemaVersion\": \"0.1\",\n  \"hostManifest\": \"h\",\n  \"extra\": 1\n}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("unknown field `extra`"), std::string::npos);
  EXPECT_NE(r.error().find("line 4"), std::string::npos) << r.error();
}

TEST(StrictReader, UnsignedIntegers) {
  struct Case {
    const char* number;
    bool ok;
  };
  // The largest accepted value is 2^64 - 1, and one more must fail and not wrap round to 0. "1.0",
  // "1e3" and "-0" stand for whole numbers but are refused, because only plain digits count as an
  // unsigned integer.
  const Case cases[] = {
      {"0", true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},
      {"-1", false},
      {"-0", false},
      {"1.0", false},
      {"1e3", false},
      {"01", false},
      {"\"10\"", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    // Written as text because a JSON value could not carry spellings such as "01" or "1e3"
    // unchanged.
    const std::string file = std::string(R"({"path":"p","bytes":)") + c.number + R"(,"sha256":"s","offset":0})";
    Value m = testing::valid_manifest();
    std::string manifest = testing::text_of(m);
    // Replace the first runtime file with the case.
    const std::string first = testing::text_of(m["runtime"]["files"][0]);
    // Relies on the file printing the same alone as inside the manifest. If it were not found,
    // replace would be called with npos and throw std::out_of_range, so a mismatch cannot pass
    // unnoticed.
    manifest.replace(manifest.find(first), first.size(), file);
    const auto r = parse_manifest(manifest);
    EXPECT_EQ(r.has_value(), c.ok) << c.number << (r ? "" : " -> " + r.error());
    if (r && std::string_view(c.number) == "18446744073709551615") {
      // Reading without an error is not enough at the upper limit: the value must also arrive
      // without loss, as it would not after a detour through a double or a signed integer.
      EXPECT_EQ(r->runtime.files[0].bytes, UINT64_MAX);
    }
  }
}

TEST(StrictReader, Booleans) {
  EXPECT_TRUE(parse_pending(R"({"schemaVersion":"0.1","manifest":"m","state":"staged","requested":false})"));
  // The keys come in reverse order, which shows that values are assigned by name and not by
  // position.
  const auto t = parse_pending(R"({"requested":true,"state":"interrupted","manifest":"m","schemaVersion":"0.1"})");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->requested);
  EXPECT_EQ(t->state, "interrupted");
  EXPECT_FALSE(parse_pending(R"({"schemaVersion":"0.1","manifest":"m","state":"staged","requested":"true"})"));
  // An absent flag is an error even though the struct's default is false; a null, on the next
  // line, does not stand for the default either.
  EXPECT_FALSE(parse_pending(R"({"schemaVersion":"0.1","manifest":"m","state":"staged"})"));
  EXPECT_FALSE(parse_pending(R"({"schemaVersion":"0.1","manifest":"m","state":"staged","requested":null})"));
}

TEST(Envelope, Reading) {
  const std::string sig(128, 'a');
  // The raw string contains JSON escapes, while the "\n" appended after it is a real line break
  // following the document.
  const auto ok = parse_signed_manifest(
      R"({"signature":")" + sig + R"(","payload":"{\"a\":\n1}","algorithm":"ed25519","schemaVersion":"0.1"})" "\n");
  ASSERT_TRUE(ok) << ok.error();
  // The escapes are resolved once, giving real quotes and a real line break. The JSON inside the
  // payload is not interpreted, so its own layout survives.
  EXPECT_EQ(ok->payload, "{\"a\":\n1}");
  EXPECT_EQ(ok->signature, sig);

  const std::string fifth =
      R"({"schemaVersion":"0.1","algorithm":"ed25519","payload":"x","signature":"s","keyId":"k"})";
  // The first text fails for its fifth key. The other three have the right keys but an object, a
  // number or a list where a text belongs; none of them is converted.
  EXPECT_FALSE(parse_signed_manifest(fifth));
  EXPECT_FALSE(parse_signed_manifest(R"({"schemaVersion":"0.1","algorithm":"ed25519","payload":{},"signature":"s"})"));
  EXPECT_FALSE(parse_signed_manifest(R"({"schemaVersion":"0.1","algorithm":"ed25519","payload":"x","signature":12})"));
  EXPECT_FALSE(parse_signed_manifest(R"({"schemaVersion":"0.1","algorithm":"ed25519","payload":"x","signature":[1,2]})"));
}

// Edits one part of the valid manifest and reads its text.
Result<Manifest> read_edited(const std::function<void(Value&)>& edit) {
  // A new manifest for every call, so that an edit made for one case cannot leak into the next.
  Value m = testing::valid_manifest();
  edit(m);
  return parse_manifest(testing::text_of(m));
}

TEST(ManifestReading, WholeTreeIsStrict) {
  const auto ok = read_edited([](Value&) {});
  // Has to hold before the failing cases mean anything: without a readable base, each of them
  // could fail for some other reason.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->release_version, "1.4.0");
  EXPECT_EQ(ok->host.files.size(), 5u);
  EXPECT_EQ(ok->host.files[1].offset, 10u);
  EXPECT_EQ(ok->wyk.pack.bytes, 30u);
  EXPECT_EQ(ok->compatibility.bdl_read, (std::vector<std::string>{"4", "5"}));

  struct Case {
    const char* what;
    std::function<void(Value&)> edit;
    const char* failure;
  };
  // Each edit makes one kind of fault, some of them several levels down, to show that nested
  // records are as strict as the top. 30.0 is refused although it equals 30. With both components
  // erased the message names "host", which comes first in the reader's key list, although "wyk"
  // was erased first.
  const Case cases[] = {
      {"extra key deep down", [](Value& m) { m["host"]["pack"]["mirror"] = "x"; }, "unknown field `mirror`"},
      {"extra key at top", [](Value& m) { m["notes"] = "x"; }, "unknown field `notes`"},
      {"runtime file without offset", [](Value& m) { m["runtime"]["files"][0].erase("offset"); }, "missing field `offset`"},
      {"bytes as float", [](Value& m) { m["wyk"]["pack"]["bytes"] = 30.0; }, "floating point"},
      {"offset negative", [](Value& m) { m["wyk"]["files"][0]["offset"] = -1; }, "u64"},
      {"bytes as string", [](Value& m) { m["wyk"]["files"][0]["bytes"] = "10"; }, "invalid type: string"},
      {"bdlRead as text", [](Value& m) { m["compatibility"]["bdlRead"] = "5"; }, "expected a sequence"},
      {"sources as text", [](Value& m) { m["host"]["pack"]["sources"] = "https://x.test/a"; }, "expected a sequence"},
      {"wyk missing", [](Value& m) { m.erase("wyk"); }, "missing field `wyk`"},
      {"host and wyk missing", [](Value& m) { m.erase("wyk"); m.erase("host"); }, "missing field `host`"},
      {"null version", [](Value& m) { m["runtime"]["version"] = nullptr; }, "invalid type: null"},
  };
  for (const Case& c : cases) {
    const auto r = read_edited(c.edit);
    ASSERT_FALSE(r) << c.what;
    expect_sentence(r.error(), c.failure);
  }
  // Syntax faults inside lists.
  const std::string text = testing::text_of(testing::valid_manifest());
  // A trailing or missing comma cannot be produced by editing a JSON value, so these faults are
  // put into the printed text. The check below makes sure the fragment is there to be replaced.
  const std::string list = R"("bdlRead":["4","5"])";
  ASSERT_NE(text.find(list), std::string::npos);
  for (const auto& [replacement, failure] : std::vector<std::pair<std::string, std::string>>{
           {R"("bdlRead":["4","5",])", "trailing comma"},
           {R"("bdlRead":["4" "5"])", "expected `,` or `]`"},
           {R"("bdlRead":["4",null])", "invalid type: null"},
           {R"("bdlRead":["4",5])", "invalid type: number"}}) {
    std::string edited = text;
    // Works on a copy, so the base text keeps its valid list for the next replacement.
    edited.replace(edited.find(list), list.size(), replacement);
    const auto r = parse_manifest(edited);
    ASSERT_FALSE(r) << replacement;
    expect_sentence(r.error(), failure);
  }
  // Empty lists are read; their counts are judged later.
  EXPECT_TRUE(read_edited([](Value& m) { m["compatibility"]["bdlRead"] = Value::array(); }));
  EXPECT_TRUE(read_edited([](Value& m) { m["wyk"]["files"] = Value::array(); }));
  // Zero is an ordinary unsigned integer to the reader, even as the size of a pack that has files.
  EXPECT_TRUE(read_edited([](Value& m) { m["wyk"]["pack"]["bytes"] = 0; }));
}

}  // namespace
}  // namespace qor::dist
