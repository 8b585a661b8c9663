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
configure_file(${CMAKE_SOURCE_DIR}/cmake/vpm_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/project-manager/vpm_build_settings.h @ONLY)
