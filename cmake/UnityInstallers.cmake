# Build settings of the Unity installs: the Unity CDN, download, web and
# mirror hosts, the China distribution's domain, the pinned digests of the
# Unity command-line installer and of the editor installers, the pinned
# checksum the command-line installer reports for the editor, and the
# publisher names of both editions. Values that cannot be confirmed from the
# vendor's published files at build time stay empty: an empty pin or name
# list makes every verification fail, never skip. Test builds take the
# loopback test hosts; their tests pass pins and names of their own.
include(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.cmake)
if(QOR_TESTING)
  set(_u_cdn "downloads.qor.test")
  set(_u_china_cdn "cdn.cn.qor.test")
  set(_u_download "downloads.qor.test")
  set(_u_china_download "download.cn.qor.test")
  set(_u_china_domain "cn.qor.test")
  set(_u_web "www.qor.test")
  set(_u_mirror "mirror.qor.test")
else()
  set(_u_cdn "public-cdn.cloud.unity3d.com")
  set(_u_china_cdn "")
  set(_u_download "download.unity3d.com")
  set(_u_china_download "")
  set(_u_china_domain "")
  set(_u_web "unity.com")
  set(_u_mirror "")
endif()
set(QOR_UNITY_CDN_HOST "${_u_cdn}" CACHE STRING "Unity public CDN host (command-line installer)")
set(QOR_UNITY_CHINA_CDN_HOST "${_u_china_cdn}" CACHE STRING "Unity China CDN host")
set(QOR_UNITY_DOWNLOAD_HOST "${_u_download}" CACHE STRING "Unity official editor download host")
set(QOR_UNITY_CHINA_DOWNLOAD_HOST "${_u_china_download}" CACHE STRING "Unity China editor download host")
set(QOR_UNITY_CHINA_DOMAIN "${_u_china_domain}" CACHE STRING "Unity China distribution domain")
set(QOR_UNITY_WEB_HOST "${_u_web}" CACHE STRING "Unity web site host")
set(QOR_UNITY_MIRROR_HOST "${_u_mirror}" CACHE STRING "Editor mirror page host")
set(QOR_UNITY_SIGNERS "" CACHE STRING "Unity publisher common names, global (;-list)")
set(QOR_UNITY_CHINA_SIGNERS "" CACHE STRING "Unity publisher common name, China (;-list)")
set(QOR_UNITY_CLI_SHA256 "" CACHE STRING "SHA-256 of the Unity command-line installer 1.0.0-beta.11")
set(QOR_UNITY_EDITOR_MD5_GLOBAL "" CACHE STRING "MD5 of the global editor installer 2022.3.22f1")
set(QOR_UNITY_EDITOR_MD5_CHINA "" CACHE STRING "MD5 of the China editor installer 2022.3.22f1c1")
set(QOR_UNITY_CLI_CHECKSUM "" CACHE STRING "The editor checksum the command-line installer reports (md5-<Base64>)")

qor_check_build_settings(QOR_UNITY_
  HOSTS CDN_HOST CHINA_CDN_HOST DOWNLOAD_HOST CHINA_DOWNLOAD_HOST CHINA_DOMAIN WEB_HOST MIRROR_HOST
  NAME_LISTS SIGNERS CHINA_SIGNERS)
foreach(v CLI_SHA256 EDITOR_MD5_GLOBAL EDITOR_MD5_CHINA)
  if(NOT QOR_UNITY_${v} MATCHES "^[0-9a-f]*$")
    message(FATAL_ERROR "QOR_UNITY_${v} must be lowercase hexadecimal digits")
  endif()
endforeach()
if(NOT QOR_UNITY_CLI_CHECKSUM MATCHES "^(md5-[A-Za-z0-9+/=]*)?$")
  message(FATAL_ERROR "QOR_UNITY_CLI_CHECKSUM must be md5- and Base64")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/unity_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/installers/unity_build_settings.h @ONLY)
