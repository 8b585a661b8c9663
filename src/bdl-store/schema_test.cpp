// The schema's own checks: CHECK constraints, keys, foreign keys, cascades
// and the VN3 item trigger, as writes through the store see them.

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"
#include "bdl-store/store.h"

namespace qor::bdl::schema_test {
namespace {

using testing::exec_ok;
using testing::query_text;

// Two well-formed digests of 64 lower-case hex digits: seed() gives kSha to a parsed VN3 document
// and kSha2 to an unrecognized one. They must stay above kCases, whose rows are built from them at
// start-up, since globals in one file are initialized from top to bottom.
const std::string kSha(64, 'a');
const std::string kSha2(64, 'b');

// Rows the cases refer to: one product, one artifact, one warehouse item
// with copies, terms sources and VN3 documents of each status.
void seed(BdlStore& store) {
  // The order of the statements matters because foreign keys are enforced: the product comes
  // before its membership, the artifact and the warehouse item before the copies, and the terms
  // source before its documents. The two copies share artifact and item and differ in their path,
  // as two copies with the same path in one item would be refused.
  exec_ok(store,
          "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
          "processor_version) VALUES ('booth:1', '1', 'u', 'complete', 'h', 't', 'p');"
          "INSERT INTO product_library_memberships VALUES ('booth:1', 'bought', 't', 't');"
          "INSERT INTO local_artifacts (artifact_sha256, size_bytes, inspection_state, first_seen_at) "
          "VALUES ('aa', 1, 'admitted', 't');"
          "INSERT INTO warehouse_items VALUES ('w1', 'W', 'f1', 'imported_material', NULL, 't');"
          "INSERT INTO artifact_copies VALUES ('parent', 'aa', 'w1', 'p', '/p', 'original', 't');"
          "INSERT INTO artifact_copies VALUES ('member', 'aa', 'w1', 'm', '/m', 'original', 't');"
          "INSERT INTO terms_sources (source_id, source_kind, source_url, google_file_id, status) "
          "VALUES ('docs:F1', 'docs', 'u', 'F1', 'parsed');"
          "INSERT INTO vn3_documents (source_id, sha256, parser_version, status, generator_version, vn3_version, "
          "language, hashtags, warnings) VALUES ('docs:F1', '" +
              kSha + "', 'p1', 'parsed', '1.10', '1.10', 'ja', '[]', '[]');"
              "INSERT INTO vn3_documents (source_id, sha256, parser_version, status, hashtags, warnings) "
              "VALUES ('docs:F1', '" +
              kSha2 + "', 'p1', 'unrecognized', '[]', '[]');");
}

// One statement and its expected outcome. `refusal` is searched for within the error message, so
// it can be as short as the kind of constraint or as long as the columns SQLite names.
struct WriteCase {
  const char* name;
  std::string sql;
  const char* refusal;  // a text the store failure holds; nullptr when accepted
};

// Builds an insert for one VN3 item of source docs:F1 and parser p1, so `sha` alone picks the
// document: kSha the parsed one, kSha2 the unrecognized one, anything else none. `condition` goes
// into the SQL as it is, so the caller writes either NULL or a text with its own quotes.
std::string item(const std::string& sha, const char* item, const char* key, const char* value, const char* condition) {
  return std::string("INSERT INTO vn3_document_items VALUES ('docs:F1', '") + sha + "', 'p1', '" + item + "', '" + key +
         "', '" + value + "', " + condition + ", 'raw', NULL)";
}

// `file_id` is put in as raw SQL, NULL or a quoted text, while the other arguments get their
// quotes here. A case can therefore pair an ID with a kind or file ID that does not fit it, such
// as "drive:F2" with kind docs.
std::string terms_source(const char* id, const char* kind, const char* file_id, const char* status = "pending") {
  return std::string("INSERT INTO terms_sources (source_id, source_kind, source_url, google_file_id, status) VALUES ('") +
         id + "', '" + kind + "', 'u', " + file_id + ", '" + status + "')";
}

// Uses booth:2 to keep clear of the seeded booth:1, whose key would cause a different failure.
// `adult` is raw SQL, which lets a case try the number 2 as well as the text 'yes'.
std::string product(const char* status, const char* adult) {
  return std::string("INSERT INTO products (product_id, native_product_id, source_url, status, adult, content_hash, "
                     "observed_at, processor_version) VALUES ('booth:2', '2', 'u', '") +
         status + "', " + adult + ", 'h', 't', 'p')";
}

// Each row runs against a newly seeded store, so an accepted row cannot affect another. "CHECK
// constraint failed" does not tell which check refused the row, so a new case should keep all its
// other columns valid. Several refusals have an accepted counterpart that differs little, such as
// the docs source F2 under its own ID and under a drive ID. The text 'yes' for adult is refused by
// the column's type, with a message of its own. An item of a missing document must meet the
// foreign key's message and not the trigger's.
const WriteCase kCases[] = {
    {"product_complete", product("complete", "0"), nullptr},
    {"product_status_partial", product("partial", "0"), "CHECK constraint failed"},
    {"product_adult_2", product("missing", "2"), "CHECK constraint failed"},
    {"product_adult_text", product("missing", "'yes'"), "cannot store TEXT value in INTEGER column products.adult"},
    {"membership_wishlist", "INSERT INTO product_library_memberships VALUES ('booth:1', 'wishlist', 't', 't')",
     "CHECK constraint failed"},
    {"membership_twice", "INSERT INTO product_library_memberships VALUES ('booth:1', 'bought', 't2', 't2')",
     "UNIQUE constraint failed: product_library_memberships.product_id, product_library_memberships.library_type"},
    {"downloadable_of_unknown_product",
     "INSERT INTO product_downloadables VALUES (5, 'booth:404', 'a', 't', 't', NULL, NULL)",
     "FOREIGN KEY constraint failed"},
    {"download_attempt_0", "INSERT INTO download_events (download_id, attempt, kind, source_url, occurred_at) "
                           "VALUES ('d', 0, 'started', 'u', 't')",
     "CHECK constraint failed"},
    {"download_negative_bytes",
     "INSERT INTO download_events (download_id, attempt, kind, source_url, expected_bytes, occurred_at) "
     "VALUES ('d', 1, 'started', 'u', -1, 't')",
     "CHECK constraint failed"},
    {"download_failure_kind", "INSERT INTO download_events (download_id, attempt, kind, source_url, failure_kind, "
                              "occurred_at) VALUES ('d', 1, 'failed', 'u', 'network', 't')",
     "CHECK constraint failed"},
    {"artifact_state", "INSERT INTO local_artifacts (artifact_sha256, size_bytes, inspection_state, first_seen_at) "
                       "VALUES ('bb', 1, 'trusted', 't')",
     "CHECK constraint failed"},
    {"copy_role", "INSERT INTO artifact_copies VALUES ('c9', 'aa', 'w1', 'x', '/x', 'Original', 't')",
     "CHECK constraint failed"},
    {"copy_same_path", "INSERT INTO artifact_copies VALUES ('c9', 'aa', 'w1', 'p', '/x', 'original', 't')",
     "UNIQUE constraint failed"},
    {"dependency_resolved_without_evidence",
     "INSERT INTO dependency_observations (product_id, dep_kind, dep_name, raw_quote, source_span, "
     "resolved_ref_product_id, extraction_method, extracted_by, observed_at, processor_version) VALUES "
     "('booth:1', 'shader', 'n', 'q', 'body', 'booth:1', 'bullet', 'x', 't', 'p')",
     "CHECK constraint failed"},
    {"archive_member_of_itself", "INSERT INTO archive_members VALUES ('member', 'member', 'aa', 'x')",
     "CHECK constraint failed"},
    {"metadata_revision_0", "INSERT INTO library_entry_metadata VALUES ('w1', 0, NULL, NULL, 't')",
     "CHECK constraint failed"},
    {"removed_card_kind", "INSERT INTO removed_library_cards VALUES ('folder', 'x', 't')", "CHECK constraint failed"},
    {"terms_snapshot_problem", "INSERT INTO product_terms_snapshots VALUES ('booth:1', 't', 'too_many')",
     "CHECK constraint failed"},
    {"description_links_empty_array", "INSERT INTO product_description_links VALUES ('booth:1', '[]', 'h', 't')",
     nullptr},
    {"description_links_object", "INSERT INTO product_description_links VALUES ('booth:1', '{}', 'h', 't')",
     "CHECK constraint failed"},
    {"description_links_not_json", "INSERT INTO product_description_links VALUES ('booth:1', 'booth:2', 'h', 't')",
     "CHECK constraint failed"},
    {"terms_drive_without_file_id", terms_source("drive:", "drive", "NULL"), "CHECK constraint failed"},
    {"terms_link_with_file_id", terms_source("link:F", "link", "'F'"), "CHECK constraint failed"},
    {"terms_link_without_file_id_not_link_only", terms_source("l1", "link", "NULL", "pending"),
     "CHECK constraint failed"},
    {"terms_link_only", terms_source("l1", "link", "NULL", "link_only"), nullptr},
    {"terms_docs_with_its_id", terms_source("docs:F2", "docs", "'F2'"), nullptr},
    {"terms_docs_named_as_drive", terms_source("drive:F2", "docs", "'F2'"), "CHECK constraint failed"},
    {"terms_file_id_bad_character", terms_source("docs:F.2", "docs", "'F.2'"), "CHECK constraint failed"},
    {"terms_file_id_too_long", terms_source(("docs:" + std::string(201, 'a')).c_str(), "docs",
                                            ("'" + std::string(201, 'a') + "'").c_str()),
     "CHECK constraint failed"},
    {"terms_sha256_upper_case",
     "INSERT INTO terms_sources (source_id, source_kind, source_url, status, sha256) VALUES ('l2', 'link', 'u', "
     "'link_only', '" + std::string(64, 'A') + "')",
     "CHECK constraint failed"},
    {"vn3_parsed_generator_1_12",
     "INSERT INTO vn3_documents (source_id, sha256, parser_version, status, generator_version, vn3_version, "
     "language, hashtags, warnings) VALUES ('docs:F1', '" + kSha + "', 'p2', 'parsed', '1.12', '1.10', 'ja', '[]', "
     "'[]')",
     "CHECK constraint failed"},
    {"vn3_hashtags_object",
     "INSERT INTO vn3_documents (source_id, sha256, parser_version, status, hashtags, warnings) VALUES ('docs:F1', '" +
         kSha + "', 'p3', 'unsupported', '{}', '[]')",
     "CHECK constraint failed"},
    {"vn3_item_accepted", item(kSha, "A", "vn3.A.personal_use", "permitted", "'credit_preferred'"), nullptr},
    {"vn3_item_letter_after_x", item(kSha, "Y", "vn3.Y.x", "permitted", "NULL"), "CHECK constraint failed"},
    {"vn3_item_key_of_other_letter", item(kSha, "A", "vn3.B.x", "permitted", "NULL"), "CHECK constraint failed"},
    {"vn3_item_key_upper_case", item(kSha, "A", "vn3.A.Use", "permitted", "NULL"), "CHECK constraint failed"},
    {"vn3_item_key_without_name", item(kSha, "A", "vn3.A.", "permitted", "NULL"), "CHECK constraint failed"},
    {"vn3_item_unknown_with_condition", item(kSha, "A", "vn3.A.x", "unknown", "'credit_preferred'"),
     "CHECK constraint failed"},
    {"vn3_item_of_unrecognized_document", item(kSha2, "A", "vn3.A.x", "permitted", "NULL"),
     "items require a recognized VN3 document"},
    {"vn3_item_of_missing_document", item(std::string(64, 'c'), "A", "vn3.A.x", "permitted", "NULL"),
     "FOREIGN KEY constraint failed"},
};

class BdlSchemaWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BdlSchemaWrite, IsAcceptedOrRefusedAsTheStoreFailure) {
  const auto& c = GetParam();
  auto store = testing::memory_store();
  seed(store);
  // The seeding above goes through the store and is finished before the connection is taken. From
  // here on the statement runs directly on that connection, so the test sees the schema's own
  // refusal with no product or terms code in between.
  auto conn = store.lock();
  auto r = execute(conn.get(), c.sql);
  // An accepted case only has to run without an error; what it stored is not read back.
  if (!c.refusal) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return;
  }
  ASSERT_FALSE(r.has_value()) << c.sql;
  EXPECT_TRUE(r.error().is<BdlError::Database>());
  // A refusal by the schema must arrive as a database error with the store's prefix, and the text
  // from SQLite or the trigger must still be in it.
  EXPECT_TRUE(r.error().message().starts_with("BDL store failed: ")) << r.error().message();
  EXPECT_NE(r.error().message().find(c.refusal), std::string::npos) << r.error().message();
}

// The names in the table end up in the test names, so they have to be unique and free of spaces
// and punctuation other than underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BdlSchemaWrite, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Deleting a copy removes the rows that describe it, but a copy that still has an archive member
// recorded under it cannot be deleted. The member therefore has to go before its parent.
TEST(BdlSchema, DeletingACopyTakesItsDependentRowsAlong) {
  auto store = testing::memory_store();
  seed(store);
  // Gives the copy "member" one row in each of the four dependent tables. The downloadable comes
  // first because the managed file refers to its number 5, and the archive_members row ties
  // "member" to the copy "parent".
  exec_ok(store,
          "INSERT INTO product_downloadables VALUES (5, 'booth:1', 'a', 't', 't', NULL, NULL);"
          "INSERT INTO managed_library_files VALUES (5, 'member', 'd', 't');"
          "INSERT INTO superseded_generated_copies VALUES ('member', 'aa', 't');"
          "INSERT INTO archive_members VALUES ('member', 'parent', 'aa', 'x');"
          "INSERT INTO archive_expansions VALUES ('member', 'aa', 'failed', 'e', 't');");
  // The connection stays held until the end of the test, so the counts below are read through `db`
  // and not through the store.
  auto conn = store.lock();
  auto& db = conn.get();

  // This has to be tried while the archive_members row still exists. Once "member" is deleted that
  // row is gone, and nothing shown here would hold "parent" back any longer.
  auto parent = execute(db, "DELETE FROM artifact_copies WHERE copy_id = 'parent'");
  ASSERT_FALSE(parent.has_value());
  EXPECT_NE(parent.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);

  ASSERT_TRUE(execute(db, "DELETE FROM artifact_copies WHERE copy_id = 'member'").has_value());
  for (const char* table :
       {"managed_library_files", "superseded_generated_copies", "archive_members", "archive_expansions"}) {
    // Each of these tables held exactly one row, the one for "member", so a count of 0 shows that
    // the delete reached it.
    EXPECT_EQ(query_text(db, std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
}

}  // namespace
}  // namespace qor::bdl
