# Compiles the gettext catalogues of dovrin/locales into <build>/bin/locales/<lang>/LC_MESSAGES/dovrin.mo,
# the layout the program looks for beside its executable.
find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)

set(DOVRIN_LANGUAGES de en fr)
set(DOVRIN_LOCALES_DIR ${CMAKE_BINARY_DIR}/bin/locales)
set(_mo_files)
foreach(lang IN LISTS DOVRIN_LANGUAGES)
  set(_po ${CMAKE_SOURCE_DIR}/dovrin/locales/${lang}.po)
  set(_mo ${DOVRIN_LOCALES_DIR}/${lang}/LC_MESSAGES/dovrin.mo)
  add_custom_command(
    OUTPUT ${_mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DOVRIN_LOCALES_DIR}/${lang}/LC_MESSAGES
    COMMAND ${MSGFMT_EXECUTABLE} --check -o ${_mo} ${_po}
    DEPENDS ${_po}
    COMMENT "Compiling catalogue ${lang}")
  list(APPEND _mo_files ${_mo})
endforeach()
add_custom_target(dovrin_locales ALL DEPENDS ${_mo_files})
