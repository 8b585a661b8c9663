# Build settings of the VPM client: where the official package listing is
# fetched. Test builds (QOR_TESTING=ON) use a test host that the loopback
# server answers for; other builds the official host.
if(QOR_TESTING)
  set(_qor_vpm_official_default "https://www.qor.test/packages/index.json")
else()
  set(_qor_vpm_official_default "https://packages.vrchat.com/packages/index.json")
endif()
set(QOR_VPM_OFFICIAL_LISTING "${_qor_vpm_official_default}" CACHE STRING
    "Official VPM package listing, an https address whose path is /packages/index.json")
if(NOT QOR_VPM_OFFICIAL_LISTING MATCHES "^https://[^/]+/packages/index\\.json$")
  message(FATAL_ERROR "QOR_VPM_OFFICIAL_LISTING must be https://<host>/packages/index.json")
endif()
# The package service that serves the official and curated listings at
# /official?download and /curated?download.
if(QOR_TESTING)
  set(_qor_vpm_service_default "https://www.qor.test")
else()
  set(_qor_vpm_service_default "https://packages.vrchat.com")
endif()
set(QOR_VPM_PACKAGE_SERVICE "${_qor_vpm_service_default}" CACHE STRING
    "VPM package service, an https origin without a trailing slash")
if(NOT QOR_VPM_PACKAGE_SERVICE MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "QOR_VPM_PACKAGE_SERVICE must be https://<host>")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/vpm_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/project-manager/vpm_build_settings.h @ONLY)
