#pragma once
// Finding the licence-terms documents that a product description links to,
// and naming each with a stable source id: the same document found twice
// (in two products, or by two spellings of its link) gets the same id.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/terms.h"
#include "support/html/document.h"

namespace qor::acquisition {

// The store's record: what is found here is stored as it stands.
using TermsSource = bdl::TermsSource;

// Hosts compared (as exact lowercase texts) to recognise terms documents.
struct TermsHosts {
  std::string file_store = "drive.google.com";
  std::string file_store_download = "drive.usercontent.google.com";
  std::string documents = "docs.google.com";
  std::string vn3_site = "vn3.org";
  // Where the cloud services send a visitor who must sign in first.
  std::string sign_in = "accounts.google.com";
};

const TermsHosts& configured_terms_hosts();

inline constexpr std::size_t TERMS_MAX_LINK_BYTES = 4096;
inline constexpr std::size_t TERMS_MAX_FILE_ID_BYTES = 200;

// The terms source named by one link text, or none when it is no http/https
// URL, carries user information, or is longer than 4,096 bytes (as written
// or normalised). Never fails.
std::optional<TermsSource> classify_terms_link(std::string_view link,
                                               const TermsHosts& hosts = configured_terms_hosts());

// Every http(s) address written in `text` (up to white space, <, >, quotes
// or a backtick, without trailing punctuation), classified; ascending by
// source_id, each id once.
std::vector<TermsSource> find_terms_links_in_text(std::string_view text,
                                                  const TermsHosts& hosts = configured_terms_hosts());

// The terms sources of a product page's description blocks (anchors' hrefs
// and the blocks' text), ascending by source_id, each id once. Absent when
// the page has no description block; an empty list when it has one without
// links.
std::optional<std::vector<TermsSource>> find_terms_links(
    std::string_view html, const TermsHosts& hosts = configured_terms_hosts());
std::optional<std::vector<TermsSource>> find_terms_links(
    const support::html::Document& doc, const TermsHosts& hosts = configured_terms_hosts());

}  // namespace qor::acquisition
