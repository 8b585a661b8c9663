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

namespace dist = qor::dist;

namespace {

template <class T, class Write>
void stored_round_trip(std::string_view text, dist::Result<T> (*read)(std::string_view), Write write) {
  auto first = read(text);
  if (!first) {
    qor::fuzz::check(qor::fuzz::has_position_within(first.error(), text), "refusal without a place in the text",
                     first.error());
    return;
  }
  const std::string written = write(*first);
  auto second = read(written);
  if (!second) qor::fuzz::fail("written document does not read back", second.error());
  qor::fuzz::check(write(*second) == written, "written document is no fixed point", written);
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const std::string_view text = in.rest();
  switch (which % 7) {
    case 0:
      if (auto e = dist::parse_signed_manifest(text); !e) {
        qor::fuzz::check(qor::fuzz::has_position_within(e.error(), text), "refusal without a place", e.error());
      }
      break;
    case 1:
      if (auto m = dist::parse_manifest(text)) {
        check_manifest(*m);
      } else {
        qor::fuzz::check(qor::fuzz::has_position_within(m.error(), text), "refusal without a place", m.error());
      }
      break;
    case 2:
      stored_round_trip<dist::Marker>(text, dist::parse_marker, dist::write_marker_text);
      break;
    case 3:
      stored_round_trip<dist::Active>(text, dist::parse_active, dist::write_active_text);
      break;
    case 4:
      stored_round_trip<dist::Pending>(text, dist::parse_pending, dist::write_pending_text);
      break;
    case 5:
      verify(text, {});
      break;
    default:
      verify(dist::testing::make_envelope(text, signer()), text);
      break;
  }
  return 0;
}
