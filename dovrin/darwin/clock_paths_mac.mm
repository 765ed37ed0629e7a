// The clock and the user's folders; HFS paths through CoreFoundation.
#import <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>

#include <thread>

#include "dovrin/darwin/system_mac.hpp"

namespace dovrin::darwin {

namespace {

std::string utf8(NSString* text) {
  const char* bytes = text ? [text UTF8String] : nullptr;
  return bytes ? std::string(bytes) : std::string();
}

class MacClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::duration<double> span) override {
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(span));
  }
};

class MacPaths : public Paths {
 public:
  std::string hfs_path(const std::filesystem::path& posix) override {
    const std::string bytes = posix.string();
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                           reinterpret_cast<const UInt8*>(bytes.data()),
                                                           static_cast<CFIndex>(bytes.size()), false);
    if (!url) return {};
    CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLHFSPathStyle);
    CFRelease(url);
    if (!path) return {};
    std::string out = utf8((__bridge NSString*)path);
    CFRelease(path);
    return out;
  }

  std::filesystem::path application_support() override { return folder(NSApplicationSupportDirectory); }
  std::filesystem::path documents() override { return folder(NSDocumentDirectory); }

 private:
  static std::filesystem::path folder(NSSearchPathDirectory which) {
    @autoreleasepool {
      @try {
        NSArray<NSURL*>* urls = [[NSFileManager defaultManager] URLsForDirectory:which inDomains:NSUserDomainMask];
        if ([urls count] > 0) return utf8([[urls firstObject] path]);
      } @catch (NSException* e) {
      }
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Clock> make_mac_clock() { return std::make_unique<MacClock>(); }
std::unique_ptr<Paths> make_mac_paths() { return std::make_unique<MacPaths>(); }

System mac_system() {
  static auto workspace = make_mac_workspace();
  static auto processes = make_mac_process_table();
  static auto scripting = make_mac_scripting();
  static auto clock = make_mac_clock();
  static auto paths = make_mac_paths();
  return {workspace.get(), processes.get(), scripting.get(), clock.get(), paths.get()};
}

}  // namespace dovrin::darwin
