// The main thread through Grand Central Dispatch's main queue.
#import <Foundation/Foundation.h>

#include <exception>
#include <stdexcept>
#include <string>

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
};

}  // namespace

std::unique_ptr<MainThread> make_mac_main_thread() {
  return std::make_unique<MacMainThread>();
}

}  // namespace dovrin::darwin
