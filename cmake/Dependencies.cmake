# Third-party libraries. On Linux they come from Debian's -dev packages; the Windows cross build
# gets the same target names from the prefix built by scripts/build-windows-deps.
if(WIN32)
  include(windows-deps)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(LibXml2 REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  # Debian's libutf8proc.pc passes -DUTF8PROC_EXPORTS, the library's own build flag. Its users need
  # none of it, and on the core it would keep the libraries that share the core's precompiled
  # header from using it (a header precompiled with a definition is refused without it).
  get_target_property(_utf8proc_options PkgConfig::UTF8PROC INTERFACE_COMPILE_OPTIONS)
  if(_utf8proc_options)
    list(REMOVE_ITEM _utf8proc_options -DUTF8PROC_EXPORTS)
    set_target_properties(PkgConfig::UTF8PROC PROPERTIES
                          INTERFACE_COMPILE_OPTIONS "${_utf8proc_options}")
  endif()
  add_library(utf8proc::utf8proc ALIAS PkgConfig::UTF8PROC)
  # PAC evaluation on Linux (Windows asks WinHTTP).
  find_library(PACPARSER_LIBRARY pacparser REQUIRED)
  find_path(PACPARSER_INCLUDE_DIR pacparser.h REQUIRED)
  add_library(pacparser::pacparser UNKNOWN IMPORTED)
  set_target_properties(pacparser::pacparser PROPERTIES IMPORTED_LOCATION ${PACPARSER_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${PACPARSER_INCLUDE_DIR})
  find_path(CPP_JWT_INCLUDE_DIR jwt/jwt.hpp REQUIRED)
  add_library(cpp-jwt::cpp-jwt INTERFACE IMPORTED)
  target_include_directories(cpp-jwt::cpp-jwt INTERFACE ${CPP_JWT_INCLUDE_DIR})
  target_link_libraries(cpp-jwt::cpp-jwt INTERFACE OpenSSL::Crypto)
  find_package(Threads REQUIRED)
endif()

if(DOVRIN_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()

# The Linux desktop shell: Qt for the tray, dialogs and the hand-off socket, GIO for the desktop's
# MIME associations and application launch, libsecret for proxy credentials. Not part of the
# fuzz build, which has no shell.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT DOVRIN_FUZZ)
  set(DOVRIN_LINUX_SHELL ON)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Network DBus)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
else()
  set(DOVRIN_LINUX_SHELL OFF)
endif()
