#pragma once

// Where this build tree keeps what the tests run and read. The values are defined in a file that
// CMake generates in the tests' build folder (build_paths.cpp, from the dovrin_test_path() calls
// in tests/CMakeLists.txt), never passed on a compile command: no other test object then depends
// on the checkout's folder, and a clone of the same sources elsewhere is served from the compiler
// cache. A build defines only the paths of its own platform's tests.
namespace dovrin::test::build_paths {

// Every platform.
extern const char* const locales_dir;  // the compiled catalogues
extern const char* const agent;        // the dovrin program

// Native builds.
extern const char* const source_dir;
extern const char* const stand_in_editor;  // the Linux stand-in editor
extern const char* const info_plist;       // the macOS bundle's generated Info.plist
extern const char* const plist_dtd;
extern const char* const menu_page;

// The Windows build (host paths; tests turn them into Windows paths).
extern const char* const setup_exe;
extern const char* const stand_in_dir;  // the stand-in editor under each application's name
extern const char* const stand_in_notepad;
extern const char* const url_recorder;
extern const char* const automation_stand_in;
extern const char* const automation_control;
extern const char* const outlook_stand_in;
extern const char* const outlook_control;
extern const char* const onenote_stand_in;
extern const char* const onenote_library;
extern const char* const devserver_port_file;
extern const char* const proxy_fixture_dir;

}  // namespace dovrin::test::build_paths
