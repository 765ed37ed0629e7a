// The shared workspace and the running applications, converted to the portable types.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "dovrin/darwin/system_mac.hpp"

namespace dovrin::darwin {

namespace {

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }

std::string utf8(NSString* text) {
  const char* bytes = text ? [text UTF8String] : nullptr;
  return bytes ? std::string(bytes) : std::string();
}

NSURL* file_url(const std::filesystem::path& path) {
  return [NSURL fileURLWithPath:ns(path.string()) isDirectory:NO];
}

std::filesystem::path posix(NSURL* url) { return url ? std::filesystem::path(utf8([url path])) : std::filesystem::path(); }

class MacWorkspace : public Workspace {
 public:
  std::vector<RunningApplication> running_applications() override {
    std::vector<RunningApplication> out;
    @autoreleasepool {
      @try {
        for (NSRunningApplication* app in [[NSWorkspace sharedWorkspace] runningApplications]) {
          out.push_back({static_cast<long>([app processIdentifier]), utf8([app bundleIdentifier]),
                         posix([app bundleURL])});
        }
      } @catch (NSException* e) {
        out.clear();
      }
    }
    return out;
  }

  std::optional<std::filesystem::path> application_for_file(const std::filesystem::path& file) override {
    @autoreleasepool {
      @try {
        NSURL* app = [[NSWorkspace sharedWorkspace] URLForApplicationToOpenURL:file_url(file)];
        if (app) return posix(app);
      } @catch (NSException* e) {
      }
    }
    return std::nullopt;
  }

  std::optional<BundleInfo> bundle_at(const std::filesystem::path& path) override {
    @autoreleasepool {
      @try {
        NSBundle* bundle = [NSBundle bundleWithURL:file_url(path)];
        if (!bundle || ![bundle bundleIdentifier]) return std::nullopt;
        NSDictionary* info = [bundle infoDictionary];
        BundleInfo out;
        out.path = path;
        out.bundle_id = utf8([bundle bundleIdentifier]);
        id name = info[@"CFBundleName"];
        out.name = [name isKindOfClass:[NSString class]] ? utf8(name) : path.stem().string();
        id version = info[@"CFBundleShortVersionString"];
        if ([version isKindOfClass:[NSString class]]) out.short_version = utf8(version);
        return out;
      } @catch (NSException* e) {
      }
    }
    return std::nullopt;
  }

  bool open_files(const std::vector<std::filesystem::path>& files, const std::string& bundle_id) override {
    @autoreleasepool {
      @try {
        NSMutableArray<NSURL*>* urls = [NSMutableArray array];
        for (const auto& file : files) [urls addObject:file_url(file)];
        return [[NSWorkspace sharedWorkspace] openURLs:urls
                               withAppBundleIdentifier:ns(bundle_id)
                                               options:NSWorkspaceLaunchDefault | NSWorkspaceLaunchWithoutAddingToRecents
                        additionalEventParamDescriptor:nil
                                     launchIdentifiers:nil];
      } @catch (NSException* e) {
        return false;
      }
    }
  }

  bool is_running(long pid) override {
    @autoreleasepool {
      @try {
        return [NSRunningApplication runningApplicationWithProcessIdentifier:static_cast<pid_t>(pid)] != nil;
      } @catch (NSException* e) {
        return false;
      }
    }
  }

  void activate(long pid) override {
    @autoreleasepool {
      @try {
        [[NSRunningApplication runningApplicationWithProcessIdentifier:static_cast<pid_t>(pid)]
            activateWithOptions:NSApplicationActivateIgnoringOtherApps];
      } @catch (NSException* e) {
      }
    }
  }
};

}  // namespace

std::unique_ptr<Workspace> make_mac_workspace() { return std::make_unique<MacWorkspace>(); }

}  // namespace dovrin::darwin
