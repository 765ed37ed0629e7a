# The extension-to-MIME-type table is generated from Debian's mime.types at build time and
# compiled into the program, so that every platform gives the same answer.
set(DOVRIN_MIME_TYPES_FILE /etc/mime.types CACHE FILEPATH "mime.types file the built-in table is made from")
set(DOVRIN_MIME_TABLE ${CMAKE_BINARY_DIR}/generated/mime_table.inc)
add_custom_command(
  OUTPUT ${DOVRIN_MIME_TABLE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${DOVRIN_MIME_TYPES_FILE} -DOUTPUT=${DOVRIN_MIME_TABLE}
          -P ${CMAKE_SOURCE_DIR}/cmake/generate-mime-table.cmake
  DEPENDS ${DOVRIN_MIME_TYPES_FILE} ${CMAKE_SOURCE_DIR}/cmake/generate-mime-table.cmake
  COMMENT "Generating the MIME table")
add_custom_target(dovrin_mime_table DEPENDS ${DOVRIN_MIME_TABLE})
