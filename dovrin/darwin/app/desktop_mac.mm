// Finder and Launch Services through the shared workspace and the file manager.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "dovrin/darwin/mac_parts.hpp"
#include "dovrin/darwin/plist_json.h"

namespace dovrin::darwin {

namespace {

NSURL* file_url(const std::filesystem::path& path) {
  return [NSURL fileURLWithPath:ns(path.string())];
}

class MacDesktop : public Desktop {
 public:
  void open_url(const std::string& url) override {
    @try {
      NSURL* target = [NSURL URLWithString:ns(url)];
      if (target == nil || ![[NSWorkspace sharedWorkspace] openURL:target]) {
        throw std::runtime_error("Cannot open " + url);
      }
    } @catch (NSException* e) {
      throw std::runtime_error("Cannot open " + url + ": " + utf8([e reason]));
    }
  }

  void open_default(const std::filesystem::path& file) override {
    @try {
      if (![[NSWorkspace sharedWorkspace] openURL:file_url(file)]) {
        throw std::runtime_error("Cannot open " + file.string());
      }
    } @catch (NSException* e) {
      throw std::runtime_error("Cannot open " + file.string() + ": " + utf8([e reason]));
    }
  }

  void select_in_finder(const std::filesystem::path& file) override {
    @try {
      [[NSWorkspace sharedWorkspace] activateFileViewerSelectingURLs:@[ file_url(file) ]];
    } @catch (NSException* e) {
      NSLog(@"Dovrin: select in Finder: %@", e);
    }
  }

  void open_folder(const std::filesystem::path& folder) override {
    @try {
      [[NSWorkspace sharedWorkspace] openURL:file_url(folder)];
    } @catch (NSException* e) {
      NSLog(@"Dovrin: open folder: %@", e);
    }
  }

  bool trash(const std::filesystem::path& path) override {
    @try {
      NSError* error = nil;
      return [[NSFileManager defaultManager] trashItemAtURL:file_url(path)
                                           resultingItemURL:nil
                                                      error:&error];
    } @catch (NSException* e) {
      NSLog(@"Dovrin: trash: %@", e);
      return false;
    }
  }

  std::optional<BundleInfo> default_handler(const std::string& scheme) override {
    @try {
      NSURL* probe = [NSURL URLWithString:ns(scheme + ":")];
      NSURL* app = probe != nil ? [[NSWorkspace sharedWorkspace] URLForApplicationToOpenURL:probe] : nil;
      if (app == nil) {
        return std::nullopt;
      }
      NSBundle* bundle = [NSBundle bundleWithURL:app];
      BundleInfo info;
      info.path = utf8([app path]);
      info.bundle_id = utf8([bundle bundleIdentifier]);
      id name = [bundle objectForInfoDictionaryKey:@"CFBundleName"];
      info.name = [name isKindOfClass:[NSString class]] ? utf8(name)
                                                        : utf8([[app lastPathComponent] stringByDeletingPathExtension]);
      return info;
    } @catch (NSException* e) {
      NSLog(@"Dovrin: default handler: %@", e);
      return std::nullopt;
    }
  }

  std::string icon_png(const std::filesystem::path& file, int points) override {
    @try {
      NSImage* icon = [[NSWorkspace sharedWorkspace] iconForFile:ns(file.string())];
      if (icon == nil) {
        return {};
      }
      [icon setSize:NSMakeSize(points, points)];
      NSBitmapImageRep* rep = [NSBitmapImageRep imageRepWithData:[icon TIFFRepresentation]];
      NSData* png = [rep representationUsingType:NSBitmapImageFileTypePNG properties:@{}];
      if (png == nil) {
        return {};
      }
      return std::string(static_cast<const char*>([png bytes]), [png length]);
    } @catch (NSException* e) {
      NSLog(@"Dovrin: icon: %@", e);
      return {};
    }
  }

  std::optional<long> frontmost() override {
    @try {
      NSRunningApplication* app = [[NSWorkspace sharedWorkspace] frontmostApplication];
      if (app == nil) {
        return std::nullopt;
      }
      return static_cast<long>([app processIdentifier]);
    } @catch (NSException* e) {
      return std::nullopt;
    }
  }
};

}  // namespace

std::unique_ptr<Desktop> make_mac_desktop() {
  return std::make_unique<MacDesktop>();
}

}  // namespace dovrin::darwin
