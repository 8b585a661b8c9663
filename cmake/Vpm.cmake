# Build settings of the VPM client. Test builds (QOR_TESTING=ON) use test hosts
# that the loopback server answers for; other builds the official hosts.
function(qor_vpm_setting name test_default real_default pattern doc)
  if(QOR_TESTING)
    set(default "${test_default}")
  else()
    set(default "${real_default}")
  endif()
  set(${name} "${default}" CACHE STRING "${doc}")
  if(NOT ${name} MATCHES "${pattern}")
    message(FATAL_ERROR "${name} must be ${doc}")
  endif()
endfunction()

# Where the official package listing is fetched.
qor_vpm_setting(QOR_VPM_OFFICIAL_LISTING
  "https://www.qor.test/packages/index.json" "https://packages.vrchat.com/packages/index.json"
  "^https://[^/]+/packages/index\\.json$" "an https address whose path is /packages/index.json")
# The package service that serves the official and curated listings at
# /official?download and /curated?download.
qor_vpm_setting(QOR_VPM_PACKAGE_SERVICE
  "https://www.qor.test" "https://packages.vrchat.com"
  "^https://[^/]+$" "an https origin without a trailing slash")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vpm_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/project-manager/vpm_build_settings.h @ONLY)
