# The Windows installer (NSIS, per user): packages/Dovrin-<version>-setup.exe in the build tree,
# from the stripped program, its catalogues and root certificates. packaging/windows/dovrin.nsi
# says what it registers.
find_program(DOVRIN_MAKENSIS makensis REQUIRED)
find_program(DOVRIN_MINGW_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)

set(_stage ${CMAKE_BINARY_DIR}/package-windows)
set(DOVRIN_SETUP_EXE ${CMAKE_BINARY_DIR}/packages/Dovrin-${PROJECT_VERSION}-setup.exe)
set(_catalogues)
foreach(lang IN LISTS DOVRIN_LANGUAGES)
  list(APPEND _catalogues ${DOVRIN_LOCALES_DIR}/${lang}/LC_MESSAGES/dovrin.mo)
endforeach()
add_custom_command(OUTPUT ${DOVRIN_SETUP_EXE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/certs ${CMAKE_BINARY_DIR}/packages
  COMMAND ${DOVRIN_MINGW_STRIP} -o ${_stage}/dovrin.exe $<TARGET_FILE:dovrin_app>
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${DOVRIN_LOCALES_DIR} ${_stage}/locales
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/bin/certs/cacert.pem ${_stage}/certs/
  COMMAND ${DOVRIN_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${_stage}
    -DOUTFILE=${DOVRIN_SETUP_EXE} -DNMH_NAME=${DOVRIN_NMH_NAME}
    -DGECKO_EXT_ID=${DOVRIN_GECKO_EXT_ID} -DCHROMIUM_EXT_ID=${DOVRIN_CHROMIUM_EXT_ID}
    ${CMAKE_SOURCE_DIR}/packaging/windows/dovrin.nsi
  DEPENDS $<TARGET_FILE:dovrin_app> ${_catalogues} ${CMAKE_SOURCE_DIR}/packaging/windows/dovrin.nsi
  COMMENT "Making the Windows installer"
  VERBATIM)
add_custom_target(dovrin_setup ALL DEPENDS ${DOVRIN_SETUP_EXE})
add_dependencies(dovrin_setup dovrin_app dovrin_locales)
