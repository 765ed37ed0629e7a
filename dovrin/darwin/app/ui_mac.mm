// Alerts, notifications and the application's own windows; the status item's part goes to the
// surface app.mm provides.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include "dovrin/darwin/mac_parts.hpp"
#include "dovrin/darwin/plist_json.h"

namespace dovrin::darwin {

namespace {

class MacUi : public Ui {
 public:
  explicit MacUi(StatusSurface& surface) : surface_(surface) {}

  AlertAnswer alert(const AlertRequest& asked) override {
    AlertAnswer answer;
    @try {
      NSAlert* alert = [[NSAlert alloc] init];
      alert.alertStyle = asked.style == AlertRequest::Style::Informational ? NSAlertStyleInformational
                                                                       : NSAlertStyleWarning;
      alert.messageText = ns(asked.message);
      alert.informativeText = ns(asked.informative);
      for (const auto& title : asked.buttons) {
        [alert addButtonWithTitle:ns(title)];
      }
      NSTextField* field = nil;
      if (asked.text_field) {
        field = [[NSTextField alloc] initWithFrame:NSMakeRect(0, 0, 300, 96)];
        field.stringValue = @"";
        alert.accessoryView = field;
      }
      [NSApp activateIgnoringOtherApps:YES];
      NSModalResponse response = [alert runModal];
      answer.button = static_cast<int>(response - NSAlertFirstButtonReturn);
      if (field != nil) {
        answer.field_text = utf8(field.stringValue);
      }
    } @catch (NSException* e) {
      NSLog(@"Dovrin: alert: %@", e);
      answer.button = -1;
    }
    return answer;
  }

  void notify(const std::string& title, const std::string& subtitle, const std::string& message,
              const std::map<std::string, std::string>& data) override {
    @try {
      UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
      content.title = ns(title);
      content.subtitle = ns(subtitle);
      content.body = ns(message);
      NSMutableDictionary* info = [NSMutableDictionary dictionary];
      for (const auto& [key, value] : data) {
        info[ns(key)] = ns(value);
      }
      content.userInfo = info;
      content.sound = [UNNotificationSound defaultSound];
      UNNotificationRequest* request =
          [UNNotificationRequest requestWithIdentifier:[[NSUUID UUID] UUIDString]
                                               content:content
                                               trigger:nil];
      [[UNUserNotificationCenter currentNotificationCenter] addNotificationRequest:request
                                                             withCompletionHandler:nil];
    } @catch (NSException* e) {
      NSLog(@"Dovrin: notification: %@", e);
    }
  }

  void set_status_image(const std::string& name) override { surface_.set_image(name); }
  void run_page_script(const std::string& script) override { surface_.run_script(script); }
  void hide_popover(bool activate_previous) override { surface_.hide_popover(activate_previous); }
  void show_menu_at(double x, double y) override { surface_.show_menu_at(x, y); }

  void show_about() override {
    @try {
      [NSApp orderFrontStandardAboutPanel:nil];
    } @catch (NSException* e) {
      NSLog(@"Dovrin: about: %@", e);
    }
  }
  void activate_self() override {
    @try {
      [NSApp activateIgnoringOtherApps:YES];
    } @catch (NSException* e) {
      NSLog(@"Dovrin: activate: %@", e);
    }
  }
  void terminate() override {
    @try {
      [NSApp terminate:nil];
    } @catch (NSException* e) {
      NSLog(@"Dovrin: terminate: %@", e);
    }
  }
  void reply_to_terminate(bool quit) override {
    @try {
      [NSApp replyToApplicationShouldTerminate:quit ? YES : NO];
    } @catch (NSException* e) {
      NSLog(@"Dovrin: reply to terminate: %@", e);
    }
  }

 private:
  StatusSurface& surface_;
};

}  // namespace

std::unique_ptr<Ui> make_mac_ui(StatusSurface& surface) {
  return std::make_unique<MacUi>(surface);
}

}  // namespace dovrin::darwin
