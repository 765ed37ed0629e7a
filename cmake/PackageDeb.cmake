# The Linux package (.deb, made by CPack): the program under /usr/lib/dovrin (catalogues and the
# root certificates beside it, where it looks for them) with /usr/bin/dovrin linking to it, the
# desktop entry for "dv:" links and .zem files, the .zem file type, the icon, the autostart entry
# and the browser hosts' manifests in the browsers' system-wide folders. Dependencies come from
# dpkg-shlibdeps. Files under /etc are conffiles, so a purge removes them.
include(GNUInstallDirs)

set(_pkg_lib lib/dovrin)
set(_desktop ${CMAKE_SOURCE_DIR}/dovrin/linux/desktop)
set(_stage ${CMAKE_BINARY_DIR}/package-deb)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS dovrin_app RUNTIME DESTINATION ${_pkg_lib})
install(DIRECTORY ${DOVRIN_LOCALES_DIR} DESTINATION ${_pkg_lib}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Links: the command, and the system's certificate bundle (kept current by ca-certificates) as
# the program's own.
file(MAKE_DIRECTORY ${_stage}/links)
file(CREATE_LINK ../lib/dovrin/dovrin ${_stage}/links/dovrin SYMBOLIC)
file(CREATE_LINK /etc/ssl/certs/ca-certificates.crt ${_stage}/links/cacert.pem SYMBOLIC)
install(FILES ${_stage}/links/dovrin DESTINATION bin)
install(FILES ${_stage}/links/cacert.pem DESTINATION ${_pkg_lib}/certs)

# The desktop entries name the installed program without quotes (see
# scripts/install-linux-desktop for why).
set(_exec /usr/bin/dovrin)
foreach(entry dovrin dovrin-autostart)
  file(READ ${_desktop}/${entry}.desktop.in _text)
  string(REPLACE "@EXEC@" "${_exec}" _text "${_text}")
  string(REPLACE "Icon=document-edit" "Icon=dovrin" _text "${_text}")
  file(WRITE ${_stage}/${entry}.desktop "${_text}")
endforeach()
set(_data_files OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${_stage}/dovrin.desktop DESTINATION share/applications PERMISSIONS ${_data_files})
install(FILES ${_desktop}/dovrin-zem.xml DESTINATION share/mime/packages PERMISSIONS ${_data_files})
install(FILES ${_desktop}/dovrin.svg DESTINATION share/icons/hicolor/scalable/apps
        PERMISSIONS ${_data_files})

# Browser hosts: the manifests name /usr/bin/dovrin.
set(DOVRIN_NMH_HOST_PATH_JSON /usr/bin/dovrin)
foreach(browser chromium firefox)
  configure_file(${CMAKE_SOURCE_DIR}/dovrin/nmh/manifests/${browser}.json.in
                 ${_stage}/nmh/${browser}/${DOVRIN_NMH_NAME}.json @ONLY)
endforeach()
set(_chromium_dirs /etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts
    /etc/opt/edge/native-messaging-hosts)
set(_firefox_dir /usr/lib/mozilla/native-messaging-hosts)
set(_conffiles /etc/xdg/autostart/dovrin.desktop)
foreach(dir IN LISTS _chromium_dirs)
  install(FILES ${_stage}/nmh/chromium/${DOVRIN_NMH_NAME}.json DESTINATION ${dir}
          PERMISSIONS ${_data_files})
  list(APPEND _conffiles ${dir}/${DOVRIN_NMH_NAME}.json)
endforeach()
install(FILES ${_stage}/nmh/firefox/${DOVRIN_NMH_NAME}.json DESTINATION ${_firefox_dir}
        PERMISSIONS ${_data_files})
install(FILES ${_stage}/dovrin-autostart.desktop DESTINATION /etc/xdg/autostart
        RENAME dovrin.desktop PERMISSIONS ${_data_files})

# Debian's documentation files.
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(DOVRIN_PACKAGE_MAINTAINER "Dovrin developers <dovrin@tolvaro.com>")
file(WRITE ${_stage}/changelog
     "dovrin (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${DOVRIN_PACKAGE_MAINTAINER}  ${_date}\n")
find_program(DOVRIN_GZIP gzip REQUIRED)
execute_process(COMMAND ${DOVRIN_GZIP} -9nf ${_stage}/changelog)
install(FILES ${_stage}/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION share/doc/dovrin PERMISSIONS ${_data_files})
# Chrome's and Edge's folders lie under /etc/opt, which lintian reports for Debian packages.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
        RENAME dovrin PERMISSIONS ${_data_files})

list(JOIN _conffiles "\n" _conffiles_text)
file(WRITE ${_stage}/control/conffiles "${_conffiles_text}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tolvaro AG")
set(CPACK_PACKAGE_CONTACT "${DOVRIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop agent for editing document-server documents")
set(CPACK_PACKAGE_DESCRIPTION
    "Dovrin takes the Edit links of a web document-management server (dv:\n"
    "links and .zem files): it checks the document out, locks it,\n"
    "opens it in the desktop application for its type, uploads every save\n"
    "and, when the application lets go of it, releases the lock and offers\n"
    "check-in. It also answers the server's browser extension.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_stage}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_THREADS 2)
include(CPack)

# The package as a build product: packages/dovrin_<version>_<arch>.deb.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(DOVRIN_DEB ${CMAKE_BINARY_DIR}/packages/dovrin_${PROJECT_VERSION}_${_arch}.deb)
set(_catalogues)
foreach(lang IN LISTS DOVRIN_LANGUAGES)
  list(APPEND _catalogues ${DOVRIN_LOCALES_DIR}/${lang}/LC_MESSAGES/dovrin.mo)
endforeach()
file(GLOB _desktop_sources ${_desktop}/*)
add_custom_command(OUTPUT ${DOVRIN_DEB}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -G DEB
  DEPENDS $<TARGET_FILE:dovrin_app> ${_catalogues} ${_desktop_sources}
    ${CMAKE_SOURCE_DIR}/cmake/PackageDeb.cmake ${CMAKE_SOURCE_DIR}/packaging/copyright
    ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Making the Debian package"
  VERBATIM)
add_custom_target(dovrin_deb ALL DEPENDS ${DOVRIN_DEB})
add_dependencies(dovrin_deb dovrin_app dovrin_locales)
