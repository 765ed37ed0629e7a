// The main thread through Grand Central Dispatch's main queue, and its run loop served through
// the application's event queue.
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "dovrin/darwin/mac_parts.hpp"

namespace dovrin::darwin {

namespace {

class MacMainThread : public MainThread {
 public:
  bool is_main() override { return [NSThread isMainThread]; }

  void run_and_wait(const std::function<void()>& fn) override {
    if ([NSThread isMainThread]) {
      fn();
      return;
    }
    __block std::exception_ptr failure;
    const std::function<void()>* call = &fn;
    dispatch_sync(dispatch_get_main_queue(), ^{
      @try {
        try {
          (*call)();
        } catch (...) {
          failure = std::current_exception();
        }
      } @catch (NSException* e) {
        failure = std::make_exception_ptr(std::runtime_error(
            std::string("Objective-C exception: ") + ([[e reason] UTF8String] ?: "")));
      }
    });
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

  void post(std::function<void()> fn) override {
    __block std::function<void()> later = std::move(fn);
    dispatch_async(dispatch_get_main_queue(), ^{
      @try {
        try {
          later();
        } catch (...) {
          NSLog(@"Dovrin: error in posted work");
        }
      } @catch (NSException* e) {
        NSLog(@"Dovrin: exception in posted work: %@", e);
      }
    });
  }

  // Waiting for the next event runs the run loop in the mode: timers, the main queue (outside a
  // block of its own) and the web view's messages are served meanwhile. Clicks (the popover's
  // Cancel among them) are events, which reach their window only through sendEvent:; running
  // the CFRunLoop alone would leave them queued.
  void serve_events(std::chrono::milliseconds timeout) override {
    @try {
      NSDate* until =
          [NSDate dateWithTimeIntervalSinceNow:std::chrono::duration<double>(timeout).count()];
      NSEvent* event = [NSApp nextEventMatchingMask:NSEventMaskAny
                                          untilDate:until
                                             inMode:NSDefaultRunLoopMode
                                            dequeue:YES];
      if (event != nil) {
        [NSApp sendEvent:event];
      }
    } @catch (NSException* e) {
      NSLog(@"Dovrin: serving events: %@", e);
    }
  }
};

}  // namespace

std::unique_ptr<MainThread> make_mac_main_thread() {
  return std::make_unique<MacMainThread>();
}

}  // namespace dovrin::darwin
