# Host names of the network probe: the five service targets with the domains
# their redirects may stay in, the CDN trace host of region detection and the
# four regional object-storage endpoints. Every build takes these real
# defaults; tests reach loopback servers for them through the transfer
# layer's test seam, so URLs and certificate checks stay as in production.
function(qor_network_setting name default pattern doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  if(NOT ${name} MATCHES "${pattern}")
    message(FATAL_ERROR "${name} must be ${doc}")
  endif()
endfunction()

set(_host "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
set(_domains "^[a-z0-9.-]+(;[a-z0-9.-]+)*$")
qor_network_setting(QOR_NET_STEAM_STORE_HOST "store.steampowered.com" "${_host}" "a host name")
qor_network_setting(QOR_NET_STEAM_STORE_DOMAINS "steampowered.com" "${_domains}" "a ;-list of domains")
qor_network_setting(QOR_NET_STEAM_COMMUNITY_HOST "steamcommunity.com" "${_host}" "a host name")
qor_network_setting(QOR_NET_STEAM_COMMUNITY_DOMAINS "steamcommunity.com" "${_domains}" "a ;-list of domains")
qor_network_setting(QOR_NET_STEAM_DOWNLOAD_HOST "cdn.cloudflare.steamstatic.com" "${_host}" "a host name")
qor_network_setting(QOR_NET_STEAM_DOWNLOAD_DOMAINS "steamstatic.com;steamcontent.com" "${_domains}"
                    "a ;-list of domains")
qor_network_setting(QOR_NET_VRCHAT_HOST "vrchat.com" "${_host}" "a host name")
qor_network_setting(QOR_NET_VRCHAT_DOMAINS "vrchat.com" "${_domains}" "a ;-list of domains")
qor_network_setting(QOR_NET_PICO_HOST "www.picoxr.com" "${_host}" "a host name")
qor_network_setting(QOR_NET_PICO_DOMAINS "picoxr.com" "${_domains}" "a ;-list of domains")
qor_network_setting(QOR_NET_TRACE_HOST "www.cloudflare.com" "${_host}" "a host name")
qor_network_setting(QOR_NET_REGIONAL_TOKYO "objectstorage.ap-tokyo-1.oraclecloud.com" "${_host}" "a host name")
qor_network_setting(QOR_NET_REGIONAL_SAN_JOSE "objectstorage.us-sanjose-1.oraclecloud.com" "${_host}" "a host name")
qor_network_setting(QOR_NET_REGIONAL_ASHBURN "objectstorage.us-ashburn-1.oraclecloud.com" "${_host}" "a host name")
qor_network_setting(QOR_NET_REGIONAL_AMSTERDAM "objectstorage.eu-amsterdam-1.oraclecloud.com" "${_host}"
                    "a host name")
# The domain lists reach C++ as comma-separated texts.
foreach(v STEAM_STORE STEAM_COMMUNITY STEAM_DOWNLOAD VRCHAT PICO)
  string(REPLACE ";" "," QOR_NET_${v}_DOMAIN_TEXT "${QOR_NET_${v}_DOMAINS}")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/network_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/project-manager/network_build_settings.h @ONLY)
