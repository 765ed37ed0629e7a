# The macOS menu-bar application's rules against the simulated system.
dovrin_unit_test(darwin_app_test
  darwin/shell_world.cpp
  darwin/forwarding_test.cpp
  darwin/app_core_test.cpp
  darwin/adapter_test.cpp
  darwin/bundle_test.cpp
)
target_link_libraries(darwin_app_test PRIVATE dovrin_darwin_app dovrin_darwin_world LibXml2::LibXml2)
dovrin_test_path(info_plist "${DOVRIN_INFO_PLIST}")
dovrin_test_path(plist_dtd "${CMAKE_SOURCE_DIR}/dovrin/darwin/bundle/plist.dtd")
dovrin_test_path(menu_page "${CMAKE_SOURCE_DIR}/dovrin/darwin/menu/index.html")

# The application's Objective-C++ files (dovrin/darwin/app/) and its Apple-only C++ files parse
# against hand-written stubs of the frameworks they use (tests/darwin/stubs/app): this catches
# drift between them and the portable interfaces, not mistakes against the real SDK.
find_program(DOVRIN_OBJC_CLANG NAMES clang++ clang++-14)
if(DOVRIN_OBJC_CLANG AND NOT APPLE)
  foreach(unit app main_thread_mac desktop_mac ui_mac defaults_mac proxies_mac)
    add_test(NAME darwin_app_objc_syntax_${unit}
      COMMAND ${DOVRIN_OBJC_CLANG} -x objective-c++ -std=c++20 -fsyntax-only -fobjc-arc -fblocks
              -fobjc-runtime=macosx-11.0 -Wall -Wextra -Werror
              -I${CMAKE_CURRENT_SOURCE_DIR}/darwin/stubs/app -I${CMAKE_SOURCE_DIR}
              -I${CMAKE_BINARY_DIR}/generated
              ${CMAKE_SOURCE_DIR}/dovrin/darwin/app/${unit}.mm)
    set_tests_properties(darwin_app_objc_syntax_${unit} PROPERTIES LABELS unit)
  endforeach()
  # The language and version rules' Apple files are C++ over CoreFoundation.
  foreach(unit i18n_mac version_mac)
    add_test(NAME darwin_app_syntax_${unit}
      COMMAND ${DOVRIN_OBJC_CLANG} -x c++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror
              -I${CMAKE_CURRENT_SOURCE_DIR}/darwin/stubs/app -I${CMAKE_SOURCE_DIR}
              -I${CMAKE_BINARY_DIR}/generated
              ${CMAKE_SOURCE_DIR}/dovrin/${unit}.cpp)
    set_tests_properties(darwin_app_syntax_${unit} PROPERTIES LABELS unit)
  endforeach()
endif()

# The application with the real controller against the development server.
dovrin_test(darwin_app_devserver_test LABEL integration LINK dovrin_test_support SOURCES
  darwin/shell_world.cpp
  darwin/app_request_test.cpp
)
target_link_libraries(darwin_app_devserver_test PRIVATE dovrin_darwin_app dovrin_darwin_world)
