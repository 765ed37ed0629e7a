// The application delegate, the status item with its popover and the page's script bridge. They
// hand every event to AppCore (app_core.hpp) and convert types; the rules live there.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>
#import <WebKit/WebKit.h>

#include <memory>

#include "dovrin/controller.hpp"
#include "dovrin/darwin/app_core.hpp"
#include "dovrin/darwin/forwarding_adapter.hpp"
#include "dovrin/darwin/mac_parts.hpp"
#include "dovrin/darwin/os_adapter.hpp"
#include "dovrin/darwin/plist_json.h"
#include "dovrin/darwin/status_page.hpp"
#include "dovrin/darwin/system_mac.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/version.hpp"

namespace dd = dovrin::darwin;

namespace {

// Four-character codes read as big-endian 32-bit numbers.
constexpr uint32_t four_cc(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}
constexpr uint32_t kGetUrlClass = four_cc("GURL");
constexpr uint32_t kGetUrlId = four_cc("GURL");
constexpr uint32_t kDirectObject = four_cc("----");
constexpr CGFloat kViewMinWidth = 22;

}  // namespace

// ---- The status item and its popover ----

@interface DVStatusController : NSObject <WKScriptMessageHandler, WKNavigationDelegate>
- (instancetype)initWithImage:(NSImage*)image;
- (void)setCore:(dd::AppCore*)core;
- (void)setImageNamed:(NSString*)name;
- (void)runScript:(NSString*)script;
- (void)showPopover;
- (void)hidePopoverActivatingPrevious:(BOOL)activate;
- (void)showMenuAtX:(CGFloat)x y:(CGFloat)y;
@end

@implementation DVStatusController {
  dd::AppCore* _core;
  NSStatusItem* _item;
  NSPopover* _popover;
  NSViewController* _viewController;
  WKWebView* _webView;
  NSMenu* _menu;
  id _localMonitor;
  id _globalMonitor;
  NSRunningApplication* _previous;
  NSURL* _pageURL;
  BOOL _active;
}

- (instancetype)initWithImage:(NSImage*)image {
  self = [super init];
  if (self == nil) {
    return nil;
  }
  @try {
    _item = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    _item.button.image = image;
    _item.button.target = self;
    CGFloat width = MAX(kViewMinWidth, image.size.width);
    _item.length = width;

    WKUserContentController* scripts = [[WKUserContentController alloc] init];
    [scripts addScriptMessageHandler:self name:@"app"];
    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    configuration.userContentController = scripts;
    _webView = [[WKWebView alloc] initWithFrame:NSMakeRect(0, 0, 320, 400) configuration:configuration];
    _webView.navigationDelegate = self;
    _viewController = [[NSViewController alloc] init];
    _viewController.view = _webView;
    _pageURL = [[NSBundle mainBundle] URLForResource:@"index" withExtension:@"html" subdirectory:@"menu"];
    if (_pageURL != nil) {
      [_webView loadFileURL:_pageURL allowingReadAccessToURL:[_pageURL URLByDeletingLastPathComponent]];
    }
    [self buildMenu];

    __weak DVStatusController* weakSelf = self;
    _localMonitor = [NSEvent
        addLocalMonitorForEventsMatchingMask:(NSEventMaskLeftMouseDown | NSEventMaskRightMouseDown)
                                     handler:^NSEvent*(NSEvent* event) {
                                       return [weakSelf mouseDown:event];
                                     }];
  } @catch (NSException* e) {
    NSLog(@"Dovrin: status item: %@", e);
  }
  return self;
}

- (void)setCore:(dd::AppCore*)core {
  _core = core;
}

- (void)buildMenu {
  _menu = [[NSMenu alloc] initWithTitle:@"Dovrin"];
  [[_menu addItemWithTitle:dd::ns(dovrin::_("About")) action:@selector(showAboutPanel:) keyEquivalent:@""]
      setTarget:self];
  [_menu addItem:[NSMenuItem separatorItem]];
  [[_menu addItemWithTitle:dd::ns(dovrin::_("Open data folder")) action:@selector(revealDataFolder:) keyEquivalent:@""]
      setTarget:self];
  [[_menu addItemWithTitle:dd::ns(dovrin::_("Clean up local documents..."))
                    action:@selector(cleanUpLocalDocuments:)
             keyEquivalent:@""] setTarget:self];
  [_menu addItem:[NSMenuItem separatorItem]];
  [[_menu addItemWithTitle:dd::ns(dovrin::_("Quit")) action:@selector(quit:) keyEquivalent:@"q"] setTarget:self];
}

- (NSEvent*)mouseDown:(NSEvent*)event {
  @try {
    if (event.window != _item.button.window) {
      return event;
    }
    if (!_active) {
      [self showPopover];
    } else {
      [self hidePopoverActivatingPrevious:YES];
    }
    return nil;
  } @catch (NSException* e) {
    NSLog(@"Dovrin: mouse down: %@", e);
    return event;
  }
}

- (void)showPopover {
  @try {
    _active = YES;
    [_item.button highlight:YES];
    if (_popover == nil) {
      _popover = [[NSPopover alloc] init];
      _popover.contentViewController = _viewController;
      _popover.behavior = NSPopoverBehaviorApplicationDefined;
    }
    if (!_popover.shown) {
      _popover.animates = YES;
      [_popover showRelativeToRect:_item.button.bounds ofView:_item.button preferredEdge:NSRectEdgeMinY];
      __weak DVStatusController* weakSelf = self;
      _globalMonitor = [NSEvent
          addGlobalMonitorForEventsMatchingMask:(NSEventMaskLeftMouseDown | NSEventMaskRightMouseDown)
                                        handler:^(NSEvent* event) {
                                          (void)event;
                                          [weakSelf hidePopoverActivatingPrevious:YES];
                                        }];
    }
    _previous = [[NSWorkspace sharedWorkspace] frontmostApplication];
    [NSApp activateIgnoringOtherApps:YES];
  } @catch (NSException* e) {
    NSLog(@"Dovrin: show popover: %@", e);
  }
}

- (void)hidePopoverActivatingPrevious:(BOOL)activate {
  @try {
    _active = NO;
    [_item.button highlight:NO];
    if (_popover != nil && _popover.shown) {
      [_popover close];
      if (_globalMonitor != nil) {
        [NSEvent removeMonitor:_globalMonitor];
        _globalMonitor = nil;
      }
    }
    if (activate && _previous != nil) {
      [_previous activateWithOptions:NSApplicationActivateIgnoringOtherApps];
    }
  } @catch (NSException* e) {
    NSLog(@"Dovrin: hide popover: %@", e);
  }
}

- (void)setImageNamed:(NSString*)name {
  @try {
    NSImage* image = [NSImage imageNamed:name];
    [image setTemplate:YES];
    _item.button.image = image;
  } @catch (NSException* e) {
    NSLog(@"Dovrin: status image: %@", e);
  }
}

- (void)runScript:(NSString*)script {
  @try {
    [_webView evaluateJavaScript:script completionHandler:nil];
  } @catch (NSException* e) {
    NSLog(@"Dovrin: page script: %@", e);
  }
}

- (void)showMenuAtX:(CGFloat)x y:(CGFloat)y {
  @try {
    NSPoint at = NSMakePoint(x, _webView.frame.size.height - y);
    [_menu popUpMenuPositioningItem:nil atLocation:at inView:_webView];
  } @catch (NSException* e) {
    NSLog(@"Dovrin: menu: %@", e);
  }
}

// The page's bridge: the message body goes to AppCore, which knows three operations only.
- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message {
  (void)controller;
  @try {
    if (_core != nullptr) {
      _core->page_message(dd::json_from_plist(message.body));
    }
  } @catch (NSException* e) {
    NSLog(@"Dovrin: page message: %@", e);
  }
}

// The popover shows the bundled page and nothing else.
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  (void)webView;
  BOOL allowed = NO;
  @try {
    allowed = dd::page_may_load(dd::utf8(action.request.URL.absoluteString), dd::utf8(_pageURL.absoluteString));
  } @catch (NSException* e) {
    NSLog(@"Dovrin: navigation: %@", e);
  }
  decisionHandler(allowed ? WKNavigationActionPolicyAllow : WKNavigationActionPolicyCancel);
}

- (void)showAboutPanel:(id)sender {
  (void)sender;
  if (_core != nullptr) {
    _core->show_about();
  }
}

- (void)revealDataFolder:(id)sender {
  (void)sender;
  if (_core != nullptr) {
    _core->reveal_data_folder();
  }
}

- (void)cleanUpLocalDocuments:(id)sender {
  (void)sender;
  if (_core != nullptr) {
    _core->clean_up();
  }
}

- (void)quit:(id)sender {
  (void)sender;
  [NSApp terminate:nil];
}

@end

// ---- Ui's status part, onto the controller ----

namespace {

class Surface : public dd::StatusSurface {
 public:
  void attach(DVStatusController* status) { status_ = status; }
  void set_image(const std::string& name) override { [status_ setImageNamed:dd::ns(name)]; }
  void run_script(const std::string& script) override { [status_ runScript:dd::ns(script)]; }
  void hide_popover(bool activate_previous) override {
    [status_ hidePopoverActivatingPrevious:activate_previous ? YES : NO];
  }
  void show_menu_at(double x, double y) override { [status_ showMenuAtX:x y:y]; }

 private:
  DVStatusController* __strong status_ = nil;
};

// Everything the application owns, from launch to exit.
struct Shell {
  Surface surface;
  std::unique_ptr<dd::MainThread> main = dd::make_mac_main_thread();
  std::unique_ptr<dd::Desktop> desktop = dd::make_mac_desktop();
  std::unique_ptr<dd::Ui> ui = dd::make_mac_ui(surface);
  std::unique_ptr<dd::Defaults> defaults = dd::make_mac_defaults();
  std::unique_ptr<dd::SystemProxies> proxies = dd::make_mac_system_proxies();
  dd::System system = dd::mac_system();
  std::unique_ptr<dd::MacOSAdapter> adapter;
  std::unique_ptr<dd::ForwardingAdapter> forwarding;
  std::unique_ptr<dd::AppCore> core;

  Shell() {
    adapter = std::make_unique<dd::MacOSAdapter>(
        dd::MacOSAdapter::Parts{system, desktop.get(), ui.get(), defaults.get(), proxies.get()});
    forwarding = std::make_unique<dd::ForwardingAdapter>(*adapter, *main);
    core = std::make_unique<dd::AppCore>(dd::AppCore::Parts{
        main.get(), ui.get(), desktop.get(), forwarding.get(), system.clock, [this] {
          auto controller =
              std::make_unique<dovrin::Controller>(forwarding->documents_store_path(), *forwarding);
          dovrin::Controller* raw = controller.get();
          adapter->set_checkin([raw](dovrin::Document& doc, const std::string& comment) {
            raw->checkin(doc, comment);
          });
          return dd::shell_controller(std::move(controller));
        }});
  }
};

Shell* the_shell = nullptr;

}  // namespace

// ---- The application delegate ----

@interface DVAppDelegate : NSObject <NSApplicationDelegate, UNUserNotificationCenterDelegate>
@end

@implementation DVAppDelegate {
  DVStatusController* _status;
  NSTimer* _timer;
}

- (void)applicationWillFinishLaunching:(NSNotification*)notification {
  (void)notification;
  @try {
    [[NSAppleEventManager sharedAppleEventManager] setEventHandler:self
                                                       andSelector:@selector(handleEvent:withReplyEvent:)
                                                     forEventClass:kGetUrlClass
                                                        andEventID:kGetUrlId];
  } @catch (NSException* e) {
    NSLog(@"Dovrin: event handler: %@", e);
  }
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  (void)notification;
  @try {
    dovrin::init_language();
    the_shell = new Shell();
    dovrin::setup_logging(dovrin::log_config_from(*the_shell->forwarding));
    dovrin::main_logger()->info("Dovrin {}", dovrin::version_info().version);

    NSImage* image = [NSImage imageNamed:@"StatusIcon"];
    [image setTemplate:YES];
    _status = [[DVStatusController alloc] initWithImage:image];
    the_shell->surface.attach(_status);
    [_status setCore:the_shell->core.get()];
    the_shell->core->start();

    _timer = [NSTimer scheduledTimerWithTimeInterval:2.0
                                             repeats:YES
                                               block:^(NSTimer* timer) {
                                                 (void)timer;
                                                 the_shell->core->tick();
                                               }];
    UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
    center.delegate = self;
    [center requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                          completionHandler:^(BOOL granted, NSError* error) {
                            (void)granted;
                            (void)error;
                          }];
  } @catch (NSException* e) {
    NSLog(@"Dovrin: start: %@", e);
  }
}

- (void)handleEvent:(NSAppleEventDescriptor*)event withReplyEvent:(NSAppleEventDescriptor*)reply {
  (void)reply;
  @try {
    NSString* url = [[event paramDescriptorForKeyword:kDirectObject] stringValue];
    if (the_shell != nullptr && url != nil) {
      the_shell->core->url_event(dd::utf8(url));
    }
  } @catch (NSException* e) {
    NSLog(@"Dovrin: URL event: %@", e);
  }
}

- (BOOL)application:(NSApplication*)sender openFile:(NSString*)filename {
  (void)sender;
  @try {
    return the_shell != nullptr && the_shell->core->open_file(dd::utf8(filename)) ? YES : NO;
  } @catch (NSException* e) {
    NSLog(@"Dovrin: open file: %@", e);
    return NO;
  }
}

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
  (void)center;
  @try {
    std::map<std::string, std::string> info;
    NSDictionary* user_info = response.notification.request.content.userInfo;
    for (id key in user_info) {
      id value = user_info[key];
      if ([key isKindOfClass:[NSString class]] && [value isKindOfClass:[NSString class]]) {
        info[dd::utf8(key)] = dd::utf8(value);
      }
    }
    if (the_shell != nullptr) {
      the_shell->core->notification_clicked(info);
    }
  } @catch (NSException* e) {
    NSLog(@"Dovrin: notification: %@", e);
  }
  completionHandler();
}

// Notifications show while the application is active too.
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
  (void)center;
  (void)notification;
  completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionSound);
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  (void)sender;
  @try {
    if (the_shell == nullptr) {
      return NSTerminateNow;
    }
    switch (the_shell->core->should_terminate()) {
      case dd::AppCore::Termination::Now:
        return NSTerminateNow;
      case dd::AppCore::Termination::Cancel:
        return NSTerminateCancel;
      case dd::AppCore::Termination::Later:
        return NSTerminateLater;
    }
  } @catch (NSException* e) {
    NSLog(@"Dovrin: should terminate: %@", e);
  }
  return NSTerminateNow;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  (void)notification;
  [_timer invalidate];
  dovrin::main_logger()->info("Goodbye!");
  dovrin::shutdown_logging();
}

@end

namespace dovrin::darwin {

int run_shell(int argc, char** argv) {
  (void)argc;
  (void)argv;
  @autoreleasepool {
    NSApplication* app = [NSApplication sharedApplication];
    DVAppDelegate* delegate = [[DVAppDelegate alloc] init];
    app.delegate = delegate;
    [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
    @try {
      [app run];
    } @catch (NSException* e) {
      NSAlert* alert = [[NSAlert alloc] init];
      alert.messageText = @"An error occured";
      alert.informativeText = [NSString stringWithFormat:@"%@\n%@", e, [e callStackSymbols]];
      [alert addButtonWithTitle:@"Ok"];
      [alert runModal];
      return 1;
    }
  }
  return 0;
}

}  // namespace dovrin::darwin
