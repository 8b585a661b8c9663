/*
 * Tests the release checks mainly with tables, where each row changes one valid input and names
 * the code it must give. Manifest rows are signed after the edit, so they get past the signature
 * and reach the value rules. Rows that break two rules at once pin down which check comes first,
 * and neighbouring rows often sit on both sides of a limit. The later tests call the pack,
 * inventory, address and host checks directly, with no envelope around them.
 */
#include "distribution/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "distribution/release_test_util.h"
#include "distribution/release_url.h"
#include "distribution/settings.h"

namespace qor::dist::verify_test {
namespace {

using support::json::Value;
using testing::Signer;

// The default Signer has to match this key; otherwise every row that expects "ok" would end in
// "invalid_release_signature".
const Bytes32& key() { return built_in_trust_key(); }

// Each call starts from a new valid manifest, so an edit in one row cannot leak into the next.
Result<Manifest> verify_edited(const std::function<void(Value&)>& edit) {
  Value m = testing::valid_manifest();
  edit(m);
  return verify_signed_manifest(testing::signed_release(m), key());
}

// Turns success and failure into one text, which lets a table hold "ok" next to the error codes.
std::string code_of(const Result<Manifest>& r) { return r ? std::string("ok") : r.error(); }

TEST(VerifySignedManifest, AcceptsAValidRelease) {
  const auto r = verify_edited([](Value&) {});
  ASSERT_TRUE(r) << r.error();
  // Reading values back shows that the returned manifest was really filled from the payload. The
  // index in the next check depends on the file order in valid_manifest.
  EXPECT_EQ(r->host.version, "1.4.0");
  EXPECT_EQ(r->wyk.files[2].path, "provider/qor-wyk-provider.exe");
}

TEST(VerifySignedManifest, EnvelopeChecksInOrder) {
  const std::string payload = testing::text_of(testing::valid_manifest());
  const Signer signer;
  // Its signatures are well formed but made with another key, so the row that uses it can fail
  // only at the signature check.
  const Signer other("0000000000000000000000000000000000000000000000000000000000000001");
  const std::string good_sig = signer.sign_hex(payload);
  // Takes the four members separately, so a row can join a good signature to a changed payload or
  // a wrong schema to a good signature.
  const auto envelope = [&](std::string_view schema, std::string_view algo, std::string_view body,
                            std::string_view sig) {
    Value e = Value::object();
    e["schemaVersion"] = schema;
    e["algorithm"] = algo;
    e["payload"] = body;
    e["signature"] = sig;
    return support::json::write_compact(e);
  };
  // Hexadecimal text may use either case, so this spelling must decode to the same signature and
  // be accepted.
  std::string upper_sig = good_sig;
  for (char& c : upper_sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In Ed25519's encoding this is the identity point, a key of small order. Such keys must be
  // refused before the signature is considered, as a signature checked under one does not prove
  // who signed.
  Bytes32 small_order{};
  small_order[0] = 1;

  struct Case {
    const char* what;
    std::string envelope;
    Bytes32 trust_key;
    const char* code;  // nullptr: a reader sentence
  };
  // "schema before key" has a wrong schema, a bad key and an unreadable signature together, and
  // the schema must win; "key before hex" drops the schema fault, and the key must win. A full
  // signature has 128 digits, so cutting one or adding one gives the 127 and 129 rows. The last
  // two rows are properly signed, which takes them past the signature to the manifest reader.
  const Case cases[] = {
      {"upper-case signature", envelope("0.1", "ed25519", payload, upper_sig), key(), "ok"},
      {"not JSON at all", "nonsense", key(), nullptr},
      {"fifth key", R"({"schemaVersion":"0.1","algorithm":"ed25519","payload":"x","signature":"s","keyId":"k"})", key(),
       nullptr},
      {"envelope schema", envelope("0.2", "ed25519", payload, good_sig), key(), "unsupported_manifest"},
      {"algorithm case", envelope("0.1", "Ed25519", payload, good_sig), key(), "unsupported_manifest"},
      {"schema before key", envelope("0.2", "ed25519", payload, "zz"), small_order, "unsupported_manifest"},
      {"small-order trust key", envelope("0.1", "ed25519", payload, good_sig), small_order, "invalid_trust_key"},
      {"key before hex", envelope("0.1", "ed25519", payload, "zz"), small_order, "invalid_trust_key"},
      {"127 digits", envelope("0.1", "ed25519", payload, good_sig.substr(1)), key(), "invalid_hex"},
      {"129 digits", envelope("0.1", "ed25519", payload, good_sig + "0"), key(), "invalid_hex"},
      {"space added to payload", envelope("0.1", "ed25519", payload + " ", good_sig), key(), "invalid_release_signature"},
      {"space inside payload", envelope("0.1", "ed25519", " " + payload, good_sig), key(), "invalid_release_signature"},
      {"other signer", envelope("0.1", "ed25519", payload, other.sign_hex(payload)), key(), "invalid_release_signature"},
      {"text after manifest, signed", envelope("0.1", "ed25519", payload + "x", signer.sign_hex(payload + "x")), key(),
       nullptr},
      {"signed non-manifest", envelope("0.1", "ed25519", "[]", signer.sign_hex("[]")), key(), nullptr},
  };
  for (const Case& c : cases) {
    const auto r = verify_signed_manifest(c.envelope, c.trust_key);
    // Reader errors are sentences rather than codes, so only the position phrase they contain is
    // looked for. The assertion comes first because a successful result has no error to read.
    if (c.code == nullptr) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << c.what << ": " << r.error();
    } else {
      EXPECT_EQ(code_of(r), c.code) << c.what;
    }
  }
}

TEST(VerifySignedManifest, PayloadEscapesAreDecodedBeforeVerifying) {
  // The manifest text holds a line feed, a quotation mark inside a value and
  // a non-ASCII letter; the envelope carries them escaped.
  Value m = testing::valid_manifest();
  m["compatibility"]["bridge"] = "br\"idge-\xc3\xa9";
  // The opening brace is cut off and put back with a line feed after it. The document means the
  // same, but its bytes now differ from the compact form.
  const std::string payload = "{\n" + testing::text_of(m).substr(1);
  const std::string envelope = testing::make_envelope(payload);
  // Guards the test itself: without an escaped line feed in the envelope, nothing here would show
  // that escapes are decoded first.
  ASSERT_NE(envelope.find("\\n"), std::string::npos);
  const auto r = verify_signed_manifest(envelope, key());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->compatibility.bridge, "br\"idge-\xc3\xa9");
  // The same manifest re-serialised with other spacing is not what was signed.
  Value e = *support::json::parse(envelope);
  // Only the payload is replaced and the old signature stays. The values are equal, but the line
  // feed is gone, so the signed bytes no longer match.
  e["payload"] = testing::text_of(m);
  EXPECT_EQ(code_of(verify_signed_manifest(support::json::write_compact(e), key())), "invalid_release_signature");
}

TEST(VerifySignedManifest, SizeLimitAtAndOnePast) {
  // Pad the envelope with trailing spaces up to exactly the limit.
  std::string envelope = testing::signed_release(testing::valid_manifest());
  // White space after a JSON document is allowed, so the padding changes the size and nothing
  // else. The subtraction is unsigned and needs an envelope that starts out below the limit.
  envelope.append(kMaxEnvelopeBytes - envelope.size(), ' ');
  ASSERT_EQ(envelope.size(), kMaxEnvelopeBytes);
  EXPECT_EQ(code_of(verify_signed_manifest(envelope, key())), "ok");
  envelope.push_back(' ');
  EXPECT_EQ(code_of(verify_signed_manifest(envelope, key())), "manifest_too_large");
  // This text is not JSON. Getting the size code instead of a reader sentence shows that the size
  // is tested before any parsing.
  EXPECT_EQ(code_of(verify_signed_manifest(std::string(kMaxEnvelopeBytes + 1, '#'), key())), "manifest_too_large");
}

TEST(ValidateManifest, RulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(Value&)> edit;
    const char* code;
  };
  // The rows follow the order of the checks in validate_manifest. In "release text differs",
  // 1.4.0+build5 ranks equal to 1.4.0 because semantic versioning ignores build data in
  // comparisons, yet the row must fail, as the two texts are compared as well.
  const Case cases[] = {
      {"product lower case", [](Value& m) { m["product"] = "qor"; }, "unsupported_release"},
      {"manifest schema", [](Value& m) { m["schemaVersion"] = "0.2"; }, "unsupported_release"},
      {"platform", [](Value& m) { m["platform"] = "linux"; }, "unsupported_release"},
      {"arch", [](Value& m) { m["arch"] = "arm64"; }, "unsupported_release"},
      {"uiAbi", [](Value& m) { m["compatibility"]["uiAbi"] = "wyk-ui/0.2"; }, "unsupported_release"},
      {"application", [](Value& m) { m["compatibility"]["application"] = "0.2"; }, "unsupported_release"},
      {"http release url", [](Value& m) { m["releaseUrl"] = "http://www.qor.test/r"; }, "unsupported_release"},
      {"release url with user", [](Value& m) { m["releaseUrl"] = "https://me@www.qor.test/r"; }, "unsupported_release"},
      {"release url with fragment", [](Value& m) { m["releaseUrl"] = "https://www.qor.test/r#notes"; },
       "unsupported_release"},
      {"identity before version",
       [](Value& m) {
         // Both the product and the version are wrong; the identity check runs first and decides
         // the code.
         m["product"] = "x";
         m["releaseVersion"] = "v1";
       },
       "unsupported_release"},
      {"leading v", [](Value& m) { m["releaseVersion"] = "v1.4.0"; }, "invalid_version"},
      {"two numbers", [](Value& m) { m["releaseVersion"] = "1.4"; }, "invalid_version"},
      {"runtime version", [](Value& m) { m["runtime"]["version"] = "33"; }, "invalid_version"},
      {"wyk version", [](Value& m) { m["wyk"]["version"] = "2.1"; }, "invalid_version"},
      {"react", [](Value& m) { m["compatibility"]["react"] = "19"; }, "invalid_version"},
      {"version before range",
       [](Value& m) {
         // "19" is not a full version and "nope" is not a range. All versions are parsed before
         // the range, so the version code must appear.
         m["compatibility"]["react"] = "19";
         m["compatibility"]["host"] = "nope";
       },
       "invalid_version"},
      {"range", [](Value& m) { m["compatibility"]["host"] = ">>1"; }, "invalid_host_range"},
      {"host outside range", [](Value& m) { m["compatibility"]["host"] = "^2"; }, "incompatible_host"},
      {"release text differs",
       [](Value& m) { m["releaseVersion"] = "1.4.0+build5"; }, "incompatible_host"},
      {"range before data",
       [](Value& m) {
         // The host is outside its range and the read list is empty; the host check comes first.
         m["compatibility"]["host"] = "^2";
         m["compatibility"]["bdlRead"] = Value::array();
       },
       "incompatible_host"},
      {"bdlRead empty", [](Value& m) { m["compatibility"]["bdlRead"] = Value::array(); }, "invalid_data_compatibility"},
      {"bdlRead 33",
       [](Value& m) {
         // Adds 33 entries, then "5", and removes the first, which leaves 33, one above
         // kMaxBdlRead. The "5" keeps the written format in the list, so only the count can be at
         // fault.
         Value r = Value::array();
         for (int i = 0; i < 33; ++i) r.push_back(std::to_string(i));
         r.push_back("5");
         r.erase(0);
         m["compatibility"]["bdlRead"] = r;
       },
       "invalid_data_compatibility"},
      {"bdlRead 32",
       [](Value& m) {
         // 31 entries that match nothing plus "5" make 32, exactly the limit. Without the "5" the
         // row would fail because the written format is not listed.
         Value r = Value::array();
         for (int i = 0; i < 31; ++i) r.push_back("x" + std::to_string(i));
         r.push_back("5");
         m["compatibility"]["bdlRead"] = r;
       },
       "ok"},
      {"bdlWrite not read", [](Value& m) { m["compatibility"]["bdlWrite"] = "6"; }, "invalid_data_compatibility"},
      {"bridge empty", [](Value& m) { m["compatibility"]["bridge"] = ""; }, "invalid_data_compatibility"},
      {"runtime inventory empty", [](Value& m) { m["runtime"]["files"] = Value::array(); }, "invalid_release_inventory"},
      {"runtime offsets are free", [](Value& m) { m["runtime"]["files"][1]["offset"] = 77; }, "ok"},
      {"runtime archive", [](Value& m) { m["runtime"]["archive"]["bytes"] = 0; }, "invalid_release_source"},
      {"inventory before archive",
       [](Value& m) {
         // The runtime has both an empty archive and a path with ".." in it. Its file list is
         // checked before its archive, so the path is what gets reported.
         m["runtime"]["archive"]["bytes"] = 0;
         m["runtime"]["files"][0]["path"] = "a/../b";
       },
       "invalid_release_file"},
      {"host build short", [](Value& m) { m["host"]["build"] = std::string(39, 'a'); }, "invalid_build_identity"},
      {"host build not hex", [](Value& m) { m["host"]["build"] = std::string(39, 'a') + "g"; }, "invalid_build_identity"},
      {"host build upper hex", [](Value& m) { m["host"]["build"] = std::string(40, 'F'); }, "ok"},
      {"build before pack",
       [](Value& m) {
         // validate_component looks at the build text before the pack, so the empty pack is not
         // reached.
         m["host"]["build"] = "x";
         m["host"]["pack"]["bytes"] = 0;
       },
       "invalid_build_identity"},
      {"host pack", [](Value& m) { m["host"]["pack"]["sha256"] = "abc"; }, "invalid_release_source"},
      {"host range", [](Value& m) { m["host"]["files"][1]["offset"] = 11; }, "invalid_release_range"},
      {"host before wyk",
       [](Value& m) {
         // The host's pack is made larger than its files fill, and the wyk build is broken too.
         // The host is validated in full before the wyk part, so the wyk fault stays unseen.
         m["host"]["pack"]["bytes"] = 51;
         m["wyk"]["build"] = "x";
       },
       "incomplete_release_pack"},
      {"wyk build", [](Value& m) { m["wyk"]["build"] = "x"; }, "invalid_build_identity"},
      {"missing bootstrap",
       [](Value& m) { m["host"]["files"][4]["path"] = "bootstrap/other.asar"; }, "incomplete_release_layout"},
      {"bootstrap upper case",
       [](Value& m) { m["host"]["files"][4]["path"] = "BOOTSTRAP/APP.ASAR"; }, "incomplete_release_layout"},
      {"missing runtime license", [](Value& m) { m["runtime"]["files"][2]["path"] = "LICENSE.txt"; },
       "incomplete_release_layout"},
      {"missing wyk style", [](Value& m) { m["wyk"]["files"][1]["path"] = "ui/styles.css"; },
       "incomplete_release_layout"},
  };
  for (const Case& c : cases) {
    // A mismatch is recorded with the row's name and the loop goes on, so one run shows every row
    // that fails.
    EXPECT_EQ(code_of(verify_edited(c.edit)), c.code) << c.what;
  }
}

// Makes a pack that is valid for sizes and source counts within the limits, so a test varies just
// the part it is about. A count of 0 leaves the source list empty.
Pack pack_of(std::uint64_t bytes, std::size_t sources = 1) {
  Pack p{bytes, testing::fake_sha(1), {}};
  for (std::size_t i = 0; i < sources; ++i) p.sources.push_back("https://dl.qor.test/p" + std::to_string(i));
  return p;
}

TEST(ValidatePack, LimitsAtAndOnePast) {
  EXPECT_TRUE(validate_pack(pack_of(1)));
  EXPECT_TRUE(validate_pack(pack_of(kMaxPackBytes)));
  EXPECT_TRUE(validate_pack(pack_of(5, 4)));
  // Each pack misses one limit by one: no bytes, one byte above kMaxPackBytes, five sources where
  // four are allowed, and none where one is needed.
  for (const Pack& p : {pack_of(0), pack_of(kMaxPackBytes + 1), pack_of(5, 5), pack_of(5, 0)}) {
    EXPECT_EQ(validate_pack(p).error(), "invalid_release_source") << p.bytes << "/" << p.sources.size();
  }
  Pack upper = pack_of(5);
  upper.sha256 = std::string(64, 'A');
  EXPECT_TRUE(validate_pack(upper));
  // One digit is dropped, which leaves 63.
  Pack short_sha = pack_of(5);
  short_sha.sha256.pop_back();
  EXPECT_EQ(validate_pack(short_sha).error(), "invalid_release_source");
  Pack http = pack_of(5, 2);
  // Only the second address is changed, which shows that every source is checked and not just the
  // first.
  http.sources[1] = "http://dl.qor.test/p";
  EXPECT_EQ(validate_pack(http).error(), "invalid_release_source");
}

// All files made here share one digest. That is allowed, since only paths have to be unique in a
// list.
FileObject file_of(std::string path, std::uint64_t bytes, std::uint64_t offset) {
  return FileObject{std::move(path), bytes, testing::fake_sha(2), offset};
}

TEST(ValidateInventory, PathsSizesAndOffsets) {
  struct Case {
    const char* what;
    std::vector<FileObject> files;
    bool component;
    std::uint64_t pack_bytes;
    const char* code;
  };
  std::vector<FileObject> max_count;
  // Empty files at offset 0 are enough, because the count rows run with the component flag off,
  // where offsets are not looked at. The names must differ or the duplicate check would fail the
  // row first.
  for (std::size_t i = 0; i < kMaxInventoryFiles; ++i) max_count.push_back(file_of("f" + std::to_string(i), 0, 0));
  std::vector<FileObject> over_count = max_count;
  over_count.push_back(file_of("extra", 0, 0));
  FileObject bad_sha = file_of("a", 1, 0);
  bad_sha.sha256 = "xyz";

  // In "zero-sized files", a and b leave the running total at 0, so c may also start there. "past
  // the pack" and "one byte short" use the same two files, which end at 19: with a pack of 18 the
  // second file runs over, with 20 the loop passes and the final total check fails. The last row
  // has offsets that would be refused for a component and must pass without the flag.
  const Case cases[] = {
      {"contiguous", {file_of("a", 9, 0), file_of("b", 10, 9)}, true, 19, "ok"},
      {"zero-sized files", {file_of("a", 0, 0), file_of("b", 0, 0), file_of("c", 5, 0)}, true, 5, "ok"},
      {"empty", {}, false, 0, "invalid_release_inventory"},
      {"20,000 files", max_count, false, 0, "ok"},
      {"20,001 files", over_count, false, 0, "invalid_release_inventory"},
      {"bad path", {file_of("a/./b", 1, 0)}, false, 0, "invalid_release_file"},
      {"case duplicate", {file_of("ui/Style.css", 1, 0), file_of("ui/style.css", 1, 1)}, true, 2, "invalid_release_file"},
      {"non-ASCII case differs", {file_of("\xc3\x89t\xc3\xa9", 1, 0), file_of("\xc3\xa9t\xc3\xa9", 1, 1)}, true, 2, "ok"},
      {"bad digest", {bad_sha}, false, 0, "invalid_release_file"},
      {"512 MiB", {file_of("a", kMaxReleaseFileBytes, 0)}, true, kMaxReleaseFileBytes, "ok"},
      {"512 MiB + 1", {file_of("a", kMaxReleaseFileBytes + 1, 0)}, false, 0, "invalid_release_file"},
      {"gap", {file_of("a", 9, 0), file_of("b", 10, 10)}, true, 20, "invalid_release_range"},
      {"first not at 0", {file_of("a", 9, 1)}, true, 10, "invalid_release_range"},
      {"past the pack", {file_of("a", 9, 0), file_of("b", 10, 9)}, true, 18, "invalid_release_range"},
      {"one byte short", {file_of("a", 9, 0), file_of("b", 10, 9)}, true, 20, "incomplete_release_pack"},
      {"offsets ignored for runtime", {file_of("a", 9, 123), file_of("b", 10, 7)}, false, 0, "ok"},
  };
  for (const Case& c : cases) {
    const auto r = validate_inventory(c.files, c.component, c.pack_bytes);
    // Written out here because code_of takes a Result<Manifest>, while this result carries no
    // value.
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.code) << c.what;
  }
}

TEST(ReleaseUrl, Acceptance) {
  struct Case {
    const char* url;
    bool ok;
  };
  // Accepted rows include spellings that URL parsers following the WHATWG rules repair, such as
  // missing or backward slashes, outer white space and an empty port or user name. Refused ones
  // have another scheme, a user name or password, a fragment (even an empty one), or a host or
  // port that cannot be read; 65536 is one above the highest port. The literal with the non-ASCII
  // letter is split because the "c" after it would otherwise be taken into the hexadecimal escape.
  const Case cases[] = {
      {"https://www.qor.test/qor/releases/v1.4.0/", true},
      {"https://dl.qor.test/p?token=1&x=2", true},
      {"HTTPS://WWW.QOR.TEST/a", true},
      {"https:www.qor.test/a", true},
      {"https:\\\\www.qor.test\\a", true},
      {"  https://www.qor.test/a\n", true},
      {"https://www.qor.test:443/a", true},
      {"https://www.qor.test:/a", true},
      {"https://@www.qor.test/a", true},
      {"https://b\xc3\xbc" "cher.test/", true},
      {"https://[::1]/a", true},
      {"https://127.0.0.1/a", true},
      {"https://0x7f.1/a", true},
      {"http://www.qor.test/a", false},
      {"ftp://www.qor.test/a", false},
      {"https://user@www.qor.test/a", false},
      {"https://:secret@www.qor.test/a", false},
      {"https://user:pw@www.qor.test/a", false},
      {"https://www.qor.test/a#part", false},
      {"https://www.qor.test/a#", false},
      {"https://", false},
      {"https:///", false},
      {"https://user@/a", false},
      {"https://www.qor.test:65536/a", false},
      {"https://www.qor.test:44a/a", false},
      {"https://exa mple.test/", false},
      {"https://exa%mple.test/", false},
      {"https://1.2.3.999/", false},
      {"https://[::1/", false},
      {"www.qor.test/a", false},
      {"/relative/path", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_release_url(c.url), c.ok) << c.url;
  }
}

TEST(HostCompatibility, Rules) {
  // Parses without signing or validating, so values that validate_manifest would refuse, such as
  // host version "1.4", can still reach the function under test. The result is dereferenced
  // unchecked, so an edit must keep the document readable for parse_manifest.
  auto read = [](const std::function<void(Value&)>& edit) {
    Value m = testing::valid_manifest();
    edit(m);
    return *parse_manifest(testing::text_of(m));
  };
  struct Case {
    const char* what;
    std::function<void(Value&)> wyk_edit;
    std::function<void(Value&)> host_edit;
    const char* code;
  };
  const auto none = [](Value&) {};
  // Rows edit one side, except "range before version", which breaks both to show that the range is
  // parsed first. The valid host is 1.4.0, so "^1.5" refuses it. A changed bdlWrite passes because
  // the data rules are applied in validate_manifest and stage_update instead.
  const Case cases[] = {
      {"same release", none, none, "ok"},
      {"range refuses host", [](Value& m) { m["compatibility"]["host"] = "^1.5"; }, none, "wyk_requires_host_update"},
      {"range unreadable", [](Value& m) { m["compatibility"]["host"] = "~>1"; }, none, "invalid_host_range"},
      {"host version unreadable", none, [](Value& m) { m["host"]["version"] = "1.4"; }, "invalid_host_version"},
      {"range before version",
       [](Value& m) { m["compatibility"]["host"] = "~>1"; }, [](Value& m) { m["host"]["version"] = "1.4"; },
       "invalid_host_range"},
      {"react differs", [](Value& m) { m["compatibility"]["react"] = "19.1.1"; }, none, "wyk_requires_host_update"},
      {"bridge differs", [](Value& m) { m["compatibility"]["bridge"] = "bridge/4"; }, none, "wyk_requires_host_update"},
      {"uiAbi differs", [](Value& m) { m["compatibility"]["uiAbi"] = "wyk-ui/0.2"; }, none, "wyk_requires_host_update"},
      {"application differs", none, [](Value& m) { m["compatibility"]["application"] = "0.2"; },
       "wyk_requires_host_update"},
      {"data compatibility is not checked", [](Value& m) { m["compatibility"]["bdlWrite"] = "9"; }, none, "ok"},
  };
  for (const Case& c : cases) {
    // The wyk side goes first. The two manifests are built separately, so an edit for one never
    // shows up in the other.
    const auto r = check_host_compatibility(read(c.wyk_edit), read(c.host_edit));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.code) << c.what;
  }
}

TEST(ReleasePageUrl, ChoosesByFeedLocation) {
  // Only the two fields that release_page_url reads are set. Their values lead to different
  // addresses, so each expectation shows which branch was taken.
  Manifest m;
  m.release_version = "1.4.0";
  m.release_url = "https://code.qor.test/r/1.4.0";
  // The expected text uses release_site() too, so the test checks how the path is put together and
  // does not depend on the site's address.
  EXPECT_EQ(release_page_url(true, m), std::string(release_site()) + "/qor/releases/v1.4.0/");
  EXPECT_EQ(release_page_url(false, m), "https://code.qor.test/r/1.4.0");
}

}  // namespace
}  // namespace qor::dist
