# The macOS menu-bar application's rules against the simulated system.
dovrin_unit_test(darwin_app_test
  darwin/shell_world.cpp
  darwin/forwarding_test.cpp
  darwin/app_core_test.cpp
  darwin/adapter_test.cpp
  darwin/bundle_test.cpp
)
target_link_libraries(darwin_app_test PRIVATE dovrin_darwin_app LibXml2::LibXml2)
target_compile_definitions(darwin_app_test PRIVATE
  DOVRIN_INFO_PLIST="${DOVRIN_INFO_PLIST}"
  DOVRIN_PLIST_DTD="${CMAKE_SOURCE_DIR}/dovrin/darwin/bundle/plist.dtd"
  DOVRIN_MENU_PAGE="${CMAKE_SOURCE_DIR}/dovrin/darwin/menu/index.html")
