/*
 * Turns the bytes of an identities file into a value and back through the generic codec, guided by
 * the Record specialisations of both structs.
 */
#include "unity-bridge/identity_document.h"

#include "support/json/json.h"

namespace qor::bridge {

std::expected<IdentityDocument, codec::CodecError> parse_identity_document(std::string_view bytes) {
  return codec::decode_text<IdentityDocument>(bytes);
}

std::string encode_identity_document(const IdentityDocument& document) {
  std::string text = support::json::write_pretty(codec::encode(document));
  text.push_back('\n');
  return text;
}

}  // namespace qor::bridge
