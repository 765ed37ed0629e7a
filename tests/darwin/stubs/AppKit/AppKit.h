// Stand-in for the parts of AppKit the macOS files use (syntax checks only).
#pragma once

#include <sys/types.h>

#import <Foundation/Foundation.h>

// Options types: the constants combine with "|".
typedef NSUInteger NSWorkspaceLaunchOptions;
// The two launch flags share no bits, so combining them gives 0x00010100.
enum : NSUInteger {
  NSWorkspaceLaunchDefault = 0x00010000,
  NSWorkspaceLaunchWithoutAddingToRecents = 0x00000100,
};

typedef NSUInteger NSApplicationActivationOptions;
// Single-bit flags: ActivateAllWindows | ActivateIgnoringOtherApps is 3.
enum : NSUInteger {
  NSApplicationActivateAllWindows = 1 << 0,
  NSApplicationActivateIgnoringOtherApps = 1 << 1,
};

// Declares only the members the macOS files call: lookup by process id, the identifying properties
// and activation.
@interface NSRunningApplication : NSObject
+ (instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@property(readonly) pid_t processIdentifier;
@property(readonly, copy) NSString* bundleIdentifier;
@property(readonly, copy) NSURL* bundleURL;
- (BOOL)activateWithOptions:(NSApplicationActivationOptions)options;
@end

@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace* sharedWorkspace;
// The running applications as NSRunningApplication objects, typed so that code iterating them
// compiles against the declarations above.
@property(readonly, copy) NSArray<NSRunningApplication*>* runningApplications;
- (NSURL*)URLForApplicationToOpenURL:(NSURL*)url;
- (BOOL)openURLs:(NSArray<NSURL*>*)urls
           withAppBundleIdentifier:(NSString*)bundleIdentifier
                           options:(NSWorkspaceLaunchOptions)options
    additionalEventParamDescriptor:(NSAppleEventDescriptor*)descriptor
                 launchIdentifiers:(NSArray* __autoreleasing*)identifiers;
@end
