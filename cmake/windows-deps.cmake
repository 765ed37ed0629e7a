# Imported targets for the Windows cross build, from the prefix built by
# scripts/build-windows-deps (DOVRIN_WINDOWS_DEPS, set up by cmake/toolchain-mingw64.cmake).
# They carry the same names as the targets of Debian's packages on Linux, so the project links
# the same names on both:
#
#   OpenSSL::Crypto OpenSSL::SSL      static OpenSSL 3 (+ ws2_32 gdi32 crypt32 advapi32 user32 bcrypt)
#   CURL::libcurl                     static libcurl, HTTP(S) only, OpenSSL; defines CURL_STATICLIB
#   LibXml2::LibXml2                  static libxml2 without iconv; defines LIBXML_STATIC
#   utf8proc::utf8proc                static utf8proc; defines UTF8PROC_STATIC
#   nlohmann_json::nlohmann_json      header-only
#   fmt::fmt                          static fmt
#   spdlog::spdlog                    static spdlog on external fmt; defines SPDLOG_COMPILED_LIB
#                                     and SPDLOG_FMT_EXTERNAL (as on Linux); links fmt::fmt
#   cpp-jwt::cpp-jwt                  header-only; links nlohmann_json and OpenSSL::Crypto
#   Threads::Threads                  winpthreads, from find_package(Threads)
#
# GoogleTest comes from the same prefix through find_package(GTest CONFIG): GTest::gtest,
# GTest::gtest_main, GTest::gmock, GTest::gmock_main.
#
# Header-only libraries are staged in <prefix>/include-headers and reach consumers as system
# include directories; /usr/include is never on the include path of the cross compiler.

if(NOT DOVRIN_WINDOWS_DEPS OR NOT EXISTS "${DOVRIN_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "windows-deps: DOVRIN_WINDOWS_DEPS is not a prefix from "
                      "scripts/build-windows-deps; configure with cmake/toolchain-mingw64.cmake")
endif()

set(_dovrin_deps "${DOVRIN_WINDOWS_DEPS}")

find_package(Threads REQUIRED)

function(_dovrin_static_library target file)
  if(NOT EXISTS "${_dovrin_deps}/lib/${file}")
    message(FATAL_ERROR "windows-deps: ${_dovrin_deps}/lib/${file} is missing")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_dovrin_deps}/lib/${file}"
    IMPORTED_LINK_INTERFACE_LANGUAGES C)
endfunction()

function(_dovrin_header_library target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE "${_dovrin_deps}/include-headers")
endfunction()

if(NOT TARGET OpenSSL::Crypto)
  _dovrin_static_library(OpenSSL::Crypto libcrypto.a)
  target_include_directories(OpenSSL::Crypto SYSTEM INTERFACE "${_dovrin_deps}/include")
  target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 gdi32 crypt32 advapi32 user32 bcrypt)

  _dovrin_static_library(OpenSSL::SSL libssl.a)
  target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)
  set(OPENSSL_FOUND TRUE)
endif()

if(NOT TARGET CURL::libcurl)
  _dovrin_static_library(CURL::libcurl libcurl.a)
  target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
  target_include_directories(CURL::libcurl SYSTEM INTERFACE "${_dovrin_deps}/include")
  target_link_libraries(CURL::libcurl INTERFACE
    OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 bcrypt advapi32 user32)
  set(CURL_FOUND TRUE)
endif()

if(NOT TARGET LibXml2::LibXml2)
  _dovrin_static_library(LibXml2::LibXml2 libxml2.a)
  target_compile_definitions(LibXml2::LibXml2 INTERFACE LIBXML_STATIC)
  target_include_directories(LibXml2::LibXml2 SYSTEM INTERFACE "${_dovrin_deps}/include/libxml2")
  target_link_libraries(LibXml2::LibXml2 INTERFACE ws2_32)
  set(LibXml2_FOUND TRUE)
endif()

if(NOT TARGET utf8proc::utf8proc)
  _dovrin_static_library(utf8proc::utf8proc libutf8proc.a)
  target_compile_definitions(utf8proc::utf8proc INTERFACE UTF8PROC_STATIC)
  target_include_directories(utf8proc::utf8proc SYSTEM INTERFACE "${_dovrin_deps}/include")
endif()

if(NOT TARGET nlohmann_json::nlohmann_json)
  _dovrin_header_library(nlohmann_json::nlohmann_json)
  set(nlohmann_json_FOUND TRUE)
endif()

if(NOT TARGET fmt::fmt)
  _dovrin_static_library(fmt::fmt libfmt.a)
  set_target_properties(fmt::fmt PROPERTIES IMPORTED_LINK_INTERFACE_LANGUAGES CXX)
  target_include_directories(fmt::fmt SYSTEM INTERFACE "${_dovrin_deps}/include")
  set(fmt_FOUND TRUE)
endif()

if(NOT TARGET spdlog::spdlog)
  _dovrin_static_library(spdlog::spdlog libspdlog.a)
  set_target_properties(spdlog::spdlog PROPERTIES IMPORTED_LINK_INTERFACE_LANGUAGES CXX)
  target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
  target_include_directories(spdlog::spdlog SYSTEM INTERFACE "${_dovrin_deps}/include")
  target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt Threads::Threads)
  set(spdlog_FOUND TRUE)
endif()

if(NOT TARGET cpp-jwt::cpp-jwt)
  _dovrin_header_library(cpp-jwt::cpp-jwt)
  target_link_libraries(cpp-jwt::cpp-jwt INTERFACE nlohmann_json::nlohmann_json OpenSSL::Crypto)
endif()

unset(_dovrin_deps)
