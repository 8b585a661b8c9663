// The release documents as they come from a feed or an input folder: the
// strict readers of the signed envelope, the manifest and the installation's
// own documents, the envelope check and the manifest's value rules. The
// first byte picks the reader. Stored documents that read are written back
// to the same text; refusals by a reader carry their place. For the envelope
// check the rest is either the envelope itself or a payload that is signed
// here with the test key, so that the manifest rules behind a valid
// signature are reached.

#include "distribution/documents.h"
#include "distribution/release_test_util.h"
#include "distribution/verify.h"
#include "fuzz_check.h"
#include "fuzz_entry.h"

namespace qor::fuzz::release_documents_target {

namespace dist = qor::dist;

namespace {

void check_manifest(const dist::Manifest& m) {
  (void)dist::validate_manifest(m);
  (void)dist::check_host_compatibility(m, m);
  (void)dist::release_page_url(false, m);
}

const dist::testing::Signer& signer() {
  static const dist::testing::Signer s;
  return s;
}

void verify(std::string_view envelope, std::string_view payload) {
  auto manifest = dist::verify_signed_manifest(envelope, signer().public_key());
  if (!manifest) return;
  // A trusted manifest passed the manifest reader and every value rule.
  qor::fuzz::check(dist::validate_manifest(*manifest).has_value(), "verified manifest fails the value rules");
  if (!payload.empty()) {
    qor::fuzz::check(dist::parse_manifest(payload).has_value(), "verified payload does not read as a manifest");
  }
}

void signed_manifest(std::string_view text) {
  if (auto e = dist::parse_signed_manifest(text); !e) {
    qor::fuzz::check(qor::fuzz::has_position_within(e.error(), text), "refusal without a place", e.error());
  }
}

void manifest(std::string_view text) {
  if (auto m = dist::parse_manifest(text)) {
    check_manifest(*m);
  } else {
    qor::fuzz::check(qor::fuzz::has_position_within(m.error(), text), "refusal without a place", m.error());
  }
}

void marker(std::string_view text) { qor::fuzz::round_trip(text, dist::parse_marker, dist::write_marker_text); }
void active(std::string_view text) { qor::fuzz::round_trip(text, dist::parse_active, dist::write_active_text); }
void pending(std::string_view text) { qor::fuzz::round_trip(text, dist::parse_pending, dist::write_pending_text); }
void envelope(std::string_view text) { verify(text, {}); }
void signed_payload(std::string_view text) { verify(dist::testing::make_envelope(text, signer()), text); }

constexpr qor::fuzz::Reader kDocuments[] = {
    signed_manifest, manifest, marker, active, pending, envelope, signed_payload,
};

}  // namespace

QOR_FUZZ_TARGET(release_documents, data, size) {
  qor::fuzz::run_picked(kDocuments, data, size);
  return 0;
}

}  // namespace qor::fuzz::release_documents_target
