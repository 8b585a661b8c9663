/*
 * Turns terms records into JSON by handing each to codec::encode; the keys and their order come
 * from the codec::Record member tables, not from here.
 */
#include "acquisition/terms/terms_records.h"

namespace qor::acquisition {

support::json::Value serialize_terms_document(const TermsDocument& d) { return codec::encode(d); }

support::json::Value serialize_terms_detail(const TermsDetail& d) { return codec::encode(d); }

support::json::Value serialize_terms_refresh_report(const RefreshReport& r) { return codec::encode(r); }

support::json::Value serialize_use_check(const UseCheck& u) { return codec::encode(u); }

}  // namespace qor::acquisition
