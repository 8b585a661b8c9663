// The terms routes through the real provider: a product whose description
// links a cloud file, the loopback server answering for the cloud file store
// with an English VN3 terms PDF, and the refresh task's frames, the stored
// terms, the use check and the refusals out.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "bdl-store/catalog.h"
#include "bdl-store/products.h"
#include "bdl-store/store.h"
#include "harness.h"
#include "support/json/json.h"
#include "tests/support/loopback_server.h"
#include "tests/support/pdf_craft.h"
#include "wire_lines.h"

namespace qor::e2e::provider_terms_test {
namespace {

namespace fs = std::filesystem;

// Passed to the loopback server as the hosts it answers for. The seeded description links
// drive.google.com, which is not among them: the download itself is expected at
// drive.usercontent.google.com, the host the script line names.
const std::vector<std::string> kCloudHosts = {"drive.usercontent.google.com", "docs.google.com"};

// Writes one product observation straight into the store. ASSERT_TRUE returns from the function it
// stands in, so this has to stay void, and a failed write ends only this helper while its caller
// goes on.
void seed_product(bdl::BdlStore& store, const std::string& id, const std::string& description) {
  bdl::ProductObservation o;
  o.product_id = id;
  // Drops the six characters of "booth:", so "booth:7" gives "7", which then ends the source URL
  // and the title. An id shorter than six characters would make substr throw.
  o.native_product_id = id.substr(6);
  o.source_url = "https://market.example.com/en/items/" + o.native_product_id;
  o.status = bdl::ProductStatus::complete;
  o.title = "Item " + o.native_product_id;
  o.description = description;
  o.content_hash = "sha256:" + std::string(64, 'a');
  o.observed_at = "2026-01-02T03:04:05.006Z";
  o.processor_version = "catalog-1";
  ASSERT_TRUE(bdl::upsert_product_observation(store, o).has_value());
}

// The member order matters: the server is built from a path below `dir`, so `dir` must be declared
// first, and it is then also destroyed last. A test declares its Provider before the ProgramRun,
// so that the server and the folder outlive the program using them.
struct Provider {
  TempDir dir;
  test_support::LoopbackServer server{dir.path() / "server", kCloudHosts};
  Provider() {
    // The store is a local of the constructor, so this handle is gone before a test starts the
    // provider on the same data folder.
    auto store = bdl::open_bdl_store_at(qor::support::RootName::named(dir.path() / "data" / "bdl"), "bdl.db");
    EXPECT_TRUE(store.has_value());
    // The file id TermsFile7 ties the test together: it returns in the scripted download path, the
    // server's log, the folder of the stored file and the source id "drive:TermsFile7". A change
    // here has to be made in all of them.
    seed_product(*store, "booth:7", "Terms of use: https://drive.google.com/file/d/TermsFile7/view?usp=sharing");
    seed_product(*store, "booth:8", "No links here.");
    // The name must match the body-file entry of the script below.
    test_support::write_file(server.files() / "vn3.pdf",
                             test_support::craft_text_pdf({test_support::read_fixture("terms/vn3-en.txt")}, {.font_size = 4}));
    // Host, path and answer are separated by tabs. The path is not the one in the description:
    // /file/d/TermsFile7/view has to be turned into /download?id=TermsFile7&export=download by the
    // provider, or this entry is not met.
    server.set_script({"drive.usercontent.google.com\t/download?id=TermsFile7&export=download\tbody-file=vn3.pdf"});
  }
  // With false the warehouse root is left out of the environment and all else stays the same; the
  // last test uses this to get the provider without its terms service.
  RunOptions options(bool with_warehouse = true) const {
    RunOptions o{.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
                 .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                         {"QOR_TEST_CONNECT_TO", server.connect_to()},
                         {"QOR_TEST_CA_FILE", server.ca_file().string()}}};
    if (with_warehouse) o.env["QOR_WAREHOUSE_ROOT"] = (dir.path() / "warehouse").string();
    return o;
  }
};

const wire_lines::Frames wire{};

// `params` is pasted in as raw JSON and the other strings are not escaped, so callers pass ready
// text. An empty command id leaves the member out altogether, as the queries need, instead of
// sending an empty string.
std::string request(const std::string& id, const std::string& method, const std::string& kind,
                    const std::string& params, const std::string& command_id = "") {
  return wire.request_with(id, R"(,"kind":")" + kind + "\"" +
                                   (command_id.empty() ? "" : R"(,"commandId":")" + command_id + "\"") +
                                   R"(,"method":")" + method + R"(","params":)" + params);
}

// Task ids and time stamps written as <task> and <t>.
std::string masked(const std::string& line) {
  static const std::regex task(R"(task-\d+-\d{4})");
  // Matches exactly three fraction digits and a final Z. A time written with another precision
  // stays as it is and fails the comparison with "<t>".
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  return std::regex_replace(std::regex_replace(line, task, "<task>"), time, "<t>");
}

// Reads lines until the response to `id`, then (when `until_done`) until the
// task's completion event; every line masked.
std::vector<std::string> read_until(ProgramRun& run, const std::string& id, bool until_done) {
  std::vector<std::string> lines;
  bool answered = false;
  // Without `until_done` the completion counts as already seen, so the loop ends at the response.
  // Lines read before it are still returned, which lets callers that expect a single line notice
  // stray task events.
  bool done = !until_done;
  // Both flags are needed because the loop takes the response and the completion in either order.
  // When no further line comes, the lines so far are returned and the caller's comparison fails on
  // them.
  while (!(answered && done)) {
    auto line = run.read_line(std::chrono::seconds(30));
    if (!line) break;
    answered = answered || line->find(R"("frameId":")" + id + R"(","kind":"response")") != std::string::npos;
    // No task id is compared, so a completion of any task ends the wait; the tests therefore run
    // one refresh at a time.
    done = done || line->find(R"("kind":"task.completed")") != std::string::npos;
    lines.push_back(masked(*line));
  }
  return lines;
}

// The task id and the time are the placeholders themselves, since the lines compared with these
// have been through masked().
std::string event(int revision, const std::string& correlation, const std::string& kind, const std::string& state,
                  const std::string& payload) {
  return wire_lines::event_line("<task>", revision, "<t>", correlation, "task." + kind, state, payload);
}

// Six lines: the response, then revisions 1 to 5 of the task. The events carry the correlation id
// of the request that started it, "c-r1" for "r1".
std::vector<std::string> refresh_frames(const std::string& id, const std::string& report) {
  const std::string c = "c-" + id;
  return {wire.ok(id, R"({"schemaVersion":"0.1","taskId":"<task>"})"),
          event(1, c, "accepted", "queued", "null"),
          event(2, c, "stateChanged", "preparing", "null"),
          event(3, c, "stateChanged", "running", "null"),
          event(4, c, "progressed", "running", R"({"operation":"terms.refreshProduct","processedProducts":0})"),
          event(5, c, "completed", "succeeded", report)};
}

TEST(ProviderTerms, RefreshStoresTheParsedDocumentAndTheRoutesServeIt) {
  Provider p;
  ASSERT_TRUE(p.server.ok());
  ProgramRun run("qor_wyk_provider", p.options());
  const std::string refresh7 = R"({"schemaVersion":"0.1","productId":"booth:7"})";

  run.write_line(request("r1", "terms.refreshProduct", "command", refresh7, "k-1"));
  auto lines = read_until(run, "r1", true);
  // The response must come first and keeps its place. The events are sorted here and in
  // `expected`, so their order of arrival does not count, while each line still has to carry its
  // right revision.
  std::sort(lines.begin() + 1, lines.end());
  auto expected = refresh_frames(
      "r1", R"({"schemaVersion":"0.1","processedProducts":1,"parsedDocuments":1,"problemDocuments":0,"cachedDocuments":0})");
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(lines, expected);
  // The whole log is compared, so the refresh must have made this one request and no other.
  EXPECT_EQ(p.server.log(), "/download?id=TermsFile7&export=download -\n");
  // The file's name is read from the folder, so the test fixes only where it is kept: terms/drive/
  // and the file id, beside the data folder.
  EXPECT_TRUE(fs::is_regular_file(p.dir.path() / "terms" / "drive" / "TermsFile7" /
                                  (fs::directory_iterator(p.dir.path() / "terms" / "drive" / "TermsFile7")->path().filename())));

  run.write_line(request("g1", "terms.getProduct", "query", refresh7));
  lines = read_until(run, "g1", false);
  ASSERT_EQ(lines.size(), 1u);
  auto reply = support::json::parse(lines[0]);
  ASSERT_TRUE(reply.has_value());
  const auto& detail = (*reply)["payload"]["value"];
  EXPECT_EQ(detail["state"], "parsed");
  EXPECT_EQ(detail["effectiveLanguage"], "en");
  ASSERT_EQ(detail["sources"].size(), 1u);
  const auto& source = detail["sources"][0];
  EXPECT_EQ(source["sourceId"], "drive:TermsFile7");
  EXPECT_EQ(source["sourceKind"], "drive");
  EXPECT_EQ(source["googleFileId"], "TermsFile7");
  EXPECT_EQ(source["status"], "parsed");
  // The line was masked before it was parsed, so a time in the expected form reads "<t>" here.
  EXPECT_EQ(source["fetchedAt"], "<t>");
  EXPECT_TRUE(source["problem"].is_null());
  EXPECT_EQ(source["document"]["status"], "parsed");
  EXPECT_EQ(source["document"]["parserVersion"], "vn3-parser/1");
  EXPECT_EQ(source["document"]["language"], "en");
  EXPECT_EQ(source["document"]["items"].size(), 24u);
  EXPECT_EQ(detail["effectiveItems"][0]["item"], "A");
  EXPECT_EQ(detail["effectiveItems"][0]["value"], "permitted");

  run.write_line(request("u1", "terms.checkUse", "query",
                         R"({"schemaVersion":"0.1","presetId":"vrchat_personal","productIds":["booth:7","booth:8"]})"));
  // The preset asks for items C and J, both permitted by the document;
  // booth:8 was never refreshed, so nothing is known of it.
  const std::string note =
      R"({"productId":"booth:7","sourceId":"drive:TermsFile7","language":"en",)"
      R"("text":"Please do not use the Digital Content to impersonate the Licensor."})";
  // Three blocking entries: one because booth:8 was not observed, and one missing item for each of
  // the two the preset asks for. The text serves twice, for booth:8 and for the combination,
  // because booth:7 adds no blocking item and one unknown product makes the whole combination
  // unknown.
  const std::string unknown8 =
      R"("decision":"unknown","blockingItems":[{"productId":"booth:8","item":null,"termKey":null,"reason":"not_observed"},)"
      R"({"productId":"booth:8","item":null,"termKey":null,"reason":"missing_item"},)"
      R"({"productId":"booth:8","item":null,"termKey":null,"reason":"missing_item"}],"conditions":[],"advisories":[],)";
  EXPECT_EQ(
      read_until(run, "u1", false),
      (std::vector<std::string>{wire.ok(
          "u1", R"({"schemaVersion":"0.1","presetId":"vrchat_personal","products":[{"productId":"booth:7",)"
                R"("sourceState":"parsed","decision":"conforms","blockingItems":[],"conditions":[],"advisories":[],)"
                R"("hasSpecialNote":true,"specialNotes":[)" +
                    note +
                    R"(]},{"productId":"booth:8",)"
                    R"("sourceState":"not_observed",)" +
                    unknown8 +
                    R"("hasSpecialNote":false,"specialNotes":[]}],)"
                    R"("matchingProductIds":["booth:7"],"combination":{)" +
                    unknown8 + R"("hasSpecialNote":true,"specialNotes":[)" + note + "]}}")}));

  // The same command again: the first task's id, nothing started.
  run.write_line(request("r2", "terms.refreshProduct", "command", refresh7, "k-1"));
  // An event of a newly started task would show up as an extra line, either here or in the read
  // for r3.
  EXPECT_EQ(read_until(run, "r2", false),
            (std::vector<std::string>{wire.ok("r2", R"({"schemaVersion":"0.1","taskId":"<task>"})")}));
  // The same command for another product: the runtime's conflict, with this
  // request's correlation id.
  run.write_line(request("r3", "terms.refreshProduct", "command", R"({"schemaVersion":"0.1","productId":"booth:8"})", "k-1"));
  EXPECT_EQ(read_until(run, "r3", false),
            (std::vector<std::string>{
                wire.failure("r3", "qor.task.idempotency_conflict", "conflict", "errors.task.idempotencyConflict")}));

  // A second refresh finds the same bytes: the parse comes from the store.
  run.write_line(request("r4", "terms.refreshProduct", "command", refresh7, "k-2"));
  lines = read_until(run, "r4", true);
  std::sort(lines.begin() + 1, lines.end());
  // The new command id k-2 starts a new task. A document taken from the store counts as parsed and
  // as cached, so both are 1.
  expected = refresh_frames(
      "r4", R"({"schemaVersion":"0.1","processedProducts":1,"parsedDocuments":1,"problemDocuments":0,"cachedDocuments":1})");
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(lines, expected);

  const std::string bad = "qor.terms.invalid_params";
  // The parameters are those g1 sent with success; only the kind is wrong, a command where the
  // route takes a query.
  run.write_line(request("x1", "terms.getProduct", "command", refresh7));
  // The leading zero alone makes this id invalid.
  run.write_line(request("x2", "terms.getProduct", "query", R"({"schemaVersion":"0.1","productId":"booth:07"})"));
  // Here the command id is at fault, for its slash; the second test sends the same parameters with
  // k-1 and gets past validation.
  run.write_line(request("x3", "terms.refreshLibrary", "command", R"({"schemaVersion":"0.1"})", "a/b"));
  run.write_line(request("x4", "terms.other", "query", R"({"schemaVersion":"0.1"})"));
  // Well formed but never seeded, so it passes validation and is refused with a code of its own.
  run.write_line(request("x5", "terms.refreshProduct", "command", R"({"schemaVersion":"0.1","productId":"booth:99"})", "k-3"));
  std::vector<std::string> refusals;
  for (int i = 0; i < 5; ++i) refusals.push_back(masked(run.read_line().value_or("<none>")));
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          wire.failure("x1", bad, "validation", "errors.terms.failed"),
                          wire.failure("x2", bad, "validation", "errors.terms.failed"),
                          wire.failure("x3", bad, "validation", "errors.terms.failed"),
                          wire.failure("x4", bad, "validation", "errors.terms.failed"),
                          wire.failure("x5", "qor.terms.product_not_found", "unavailable", "errors.terms.failed")}));
  EXPECT_EQ(run.wait(), 0) << run.stderr_text();
}

TEST(ProviderTerms, WithoutTheServiceValidRequestsAreUnavailable) {
  Provider p;
  const std::string input =
      request("a", "terms.getProduct", "query", R"({"schemaVersion":"0.1","productId":"booth:7"})") + "\n" +
      request("b", "terms.refreshLibrary", "command", R"({"schemaVersion":"0.1"})", "k-1") + "\n" +
      request("c", "terms.getProduct", "query", R"({"schemaVersion":"0.1","productId":"booth:7","x":1})") + "\n";
  // booth:7 is seeded here too, so the refusals come from the absent warehouse root and not from
  // an unknown product.
  const Outcome o = run_program("qor_wyk_provider", p.options(false), input);
  EXPECT_EQ(o.status, 0) << o.err;
  // The third request has an extra member "x" and is refused as invalid, not as unavailable:
  // parameters are checked even when the service is absent. As the full output is compared, the
  // refresh command must not produce any task event either.
  EXPECT_EQ(o.out, wire.failure("a", "qor.terms.unavailable", "unavailable", "errors.terms.failed") + "\n" +
                       wire.failure("b", "qor.terms.unavailable", "unavailable", "errors.terms.failed") + "\n" +
                       wire.failure("c", "qor.terms.invalid_params", "validation", "errors.terms.failed") + "\n");
}

}  // namespace
}  // namespace qor::e2e
