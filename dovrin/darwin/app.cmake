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
target_link_libraries(dovrin_darwin_app PUBLIC dovrin_darwin dovrin_core)
target_precompile_headers(dovrin_darwin_app REUSE_FROM dovrin_core)
dovrin_warnings(dovrin_darwin_app)

if(APPLE)
  # The Objective-C++ side of the application: type conversions onto AppKit and its neighbours.
  enable_language(OBJCXX)
  add_library(dovrin_macos_shell STATIC
    ${CMAKE_CURRENT_LIST_DIR}/app/app.mm
    ${CMAKE_CURRENT_LIST_DIR}/app/main_thread_mac.mm
    ${CMAKE_CURRENT_LIST_DIR}/app/desktop_mac.mm
    ${CMAKE_CURRENT_LIST_DIR}/app/ui_mac.mm
    ${CMAKE_CURRENT_LIST_DIR}/app/defaults_mac.mm
    ${CMAKE_CURRENT_LIST_DIR}/app/proxies_mac.mm
  )
  target_compile_options(dovrin_macos_shell PRIVATE -fobjc-arc)
  target_link_libraries(dovrin_macos_shell PUBLIC dovrin_darwin_app
    "-framework AppKit" "-framework Foundation" "-framework CoreFoundation"
    "-framework CoreServices" "-framework ScriptingBridge" "-framework SystemConfiguration"
    "-framework UserNotifications" "-framework WebKit")

  # dovrin_app(target): makes the executable the application bundle, with Info.plist, the
  # popover's page, the status images and the message catalogues.
  # Cached: the function runs from the top-level directory.
  set(DOVRIN_BUNDLE_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/bundle CACHE INTERNAL "")
  set(DOVRIN_MENU_PAGE ${CMAKE_CURRENT_LIST_DIR}/menu/index.html CACHE INTERNAL "")
  set(DOVRIN_INFO_PLIST_FILE ${DOVRIN_INFO_PLIST} CACHE INTERNAL "")
  function(dovrin_macos_bundle target)
    file(GLOB _status_images ${DOVRIN_BUNDLE_RESOURCES}/StatusIcon*.png)
    set_source_files_properties(${_status_images} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    set_source_files_properties(${DOVRIN_MENU_PAGE} PROPERTIES MACOSX_PACKAGE_LOCATION Resources/menu)
    target_sources(${target} PRIVATE ${_status_images} ${DOVRIN_MENU_PAGE})
    set_target_properties(${target} PROPERTIES
      MACOSX_BUNDLE TRUE
      MACOSX_BUNDLE_INFO_PLIST ${DOVRIN_INFO_PLIST_FILE}
      OUTPUT_NAME Dovrin
      XCODE_ATTRIBUTE_CODE_SIGN_ENTITLEMENTS ${DOVRIN_BUNDLE_RESOURCES}/dovrin.entitlements)
    target_link_libraries(${target} PRIVATE dovrin_macos_shell)
    target_compile_definitions(${target} PRIVATE DOVRIN_MACOS_SHELL)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${DOVRIN_LOCALES_DIR}
              $<TARGET_BUNDLE_CONTENT_DIR:${target}>/Resources/locales)
  endfunction()
endif()
