# Build settings of the distribution program: the release trust key (Ed25519
# public key, 64 hex digits), the two release-feed locations and the release
# web site. Test builds (QOR_TESTING=ON) use a key made from a fixed seed that
# the release tool in tests/tools/qor-release-tool also knows; a release build
# refuses that key so it can never ship.
set(QOR_TEST_RELEASE_SEED "5152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70")
set(QOR_TEST_RELEASE_TRUST_KEY "14c70c7e0c4c7712756ebbdfd33317be8fdf76358824e636098912ced81c1fb1")

if(QOR_TESTING)
  set(_qor_key_default ${QOR_TEST_RELEASE_TRUST_KEY})
  set(_qor_feed1_default "https://www.qor.test/qor/releases/latest/qor-release.json")
  set(_qor_feed2_default "https://code.qor.test/qor-maker/QOR/releases/latest/download/qor-release.json")
  set(_qor_site_default "https://www.qor.test")
else()
  # The signing key of a release is handed over with the release set-up; a
  # build without it refuses every release ("invalid_trust_key").
  set(_qor_key_default "")
  set(_qor_feed1_default "https://www.qor.example/qor/releases/latest/qor-release.json")
  set(_qor_feed2_default "https://code.qor.example/qor-maker/QOR/releases/latest/download/qor-release.json")
  set(_qor_site_default "https://www.qor.example")
endif()

set(QOR_RELEASE_TRUST_KEY "${_qor_key_default}" CACHE STRING "Ed25519 release trust key, 64 hex digits")
set(QOR_RELEASE_FEED_FIRST "${_qor_feed1_default}" CACHE STRING "First release-feed location (maker's host)")
set(QOR_RELEASE_FEED_SECOND "${_qor_feed2_default}" CACHE STRING "Second release-feed location (code host)")
set(QOR_RELEASE_SITE "${_qor_site_default}" CACHE STRING "Release web site, https without trailing slash")

string(TOLOWER "${QOR_RELEASE_TRUST_KEY}" _qor_key_lower)
if(NOT QOR_TESTING AND _qor_key_lower STREQUAL QOR_TEST_RELEASE_TRUST_KEY)
  message(FATAL_ERROR "QOR_RELEASE_TRUST_KEY is the test key; a release build must carry the real release key")
endif()
if(NOT _qor_key_lower STREQUAL "" AND NOT _qor_key_lower MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "QOR_RELEASE_TRUST_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${_qor_key_lower}" _qor_key_len)
if(NOT _qor_key_len EQUAL 0 AND NOT _qor_key_len EQUAL 64)
  message(FATAL_ERROR "QOR_RELEASE_TRUST_KEY must be 64 hexadecimal digits")
endif()
if(_qor_key_len EQUAL 0)
  message(WARNING "QOR_RELEASE_TRUST_KEY is not set: this build refuses every release")
  set(_qor_key_lower "0000000000000000000000000000000000000000000000000000000000000000")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," QOR_RELEASE_TRUST_KEY_BYTES "${_qor_key_lower}")
if(QOR_TESTING)
  set(QOR_RELEASE_TESTING 1)
else()
  set(QOR_RELEASE_TESTING 0)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/distribution_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/distribution/build_settings.h @ONLY)
