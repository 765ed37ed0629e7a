# The macOS menu-bar application. Its rules are portable C++ (built and tested on every POSIX
# system); the Objective-C++ files that bind them to AppKit are built on Apple only.
set(DOVRIN_BUNDLE_ID "com.tolvaro.dovrin" CACHE STRING "macOS bundle identifier and defaults domain")
configure_file(${CMAKE_CURRENT_LIST_DIR}/bundle_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/dovrin/darwin/bundle_config.hpp @ONLY)

# Info.plist from the project version (the bundle's, and the one the tests validate).
set(DOVRIN_INFO_PLIST ${CMAKE_BINARY_DIR}/generated/Info.plist)
configure_file(${CMAKE_CURRENT_LIST_DIR}/bundle/Info.plist.in ${DOVRIN_INFO_PLIST} @ONLY)
set(DOVRIN_INFO_PLIST ${DOVRIN_INFO_PLIST} PARENT_SCOPE)

add_library(dovrin_darwin_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/animation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/os_adapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_page.cpp
)
target_link_libraries(dovrin_darwin_app PUBLIC dovrin_core)
dovrin_warnings(dovrin_darwin_app)

if(APPLE)
  # The application bundle: the executable, Info.plist, the popover's page and the status images.
  set(_res ${CMAKE_CURRENT_LIST_DIR}/bundle)
  file(GLOB _status_images ${_res}/StatusIcon*.png)
  set(_menu ${CMAKE_CURRENT_LIST_DIR}/menu/index.html)
  set_source_files_properties(${_status_images} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_source_files_properties(${_menu} PROPERTIES MACOSX_PACKAGE_LOCATION Resources/menu)
  add_executable(Dovrin MACOSX_BUNDLE
    ${CMAKE_CURRENT_LIST_DIR}/app.mm
    ${CMAKE_CURRENT_LIST_DIR}/main_thread_mac.mm
    ${CMAKE_CURRENT_LIST_DIR}/desktop_mac.mm
    ${CMAKE_CURRENT_LIST_DIR}/ui_mac.mm
    ${CMAKE_CURRENT_LIST_DIR}/defaults_mac.mm
    ${CMAKE_CURRENT_LIST_DIR}/proxies_mac.mm
    ${_status_images}
    ${_menu}
  )
  set_target_properties(Dovrin PROPERTIES
    MACOSX_BUNDLE_INFO_PLIST ${DOVRIN_INFO_PLIST}
    OUTPUT_NAME Dovrin)
  target_compile_options(Dovrin PRIVATE -fobjc-arc)
  target_link_libraries(Dovrin PRIVATE dovrin_darwin_app
    "-framework AppKit" "-framework Foundation" "-framework CoreFoundation"
    "-framework CoreServices" "-framework ScriptingBridge" "-framework SystemConfiguration"
    "-framework UserNotifications" "-framework WebKit")
  # The message catalogues among the bundle's resources.
  add_dependencies(Dovrin dovrin_locales)
  add_custom_command(TARGET Dovrin POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${DOVRIN_LOCALES_DIR}
            $<TARGET_BUNDLE_CONTENT_DIR:Dovrin>/Resources/locales)
endif()
