/*
 * Builds a result holding only its identity, a status and one warning without item, which the
 * parser either returns early or goes on to fill in.
 */
#include "acquisition/terms/vn3_document.h"

namespace qor::acquisition {

Vn3Document new_unparsed_vn3_document(std::string_view status, std::string_view sha256,
                                      std::string_view parser_version, std::string_view warning_code) {
  Vn3Document d;
  d.status = std::string(status);
  d.sha256 = std::string(sha256);
  d.parser_version = std::string(parser_version);
  d.warnings.push_back(TermWarning{std::string(warning_code), std::nullopt});
  return d;
}

}  // namespace qor::acquisition
