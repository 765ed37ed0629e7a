// Stub of the AppKit declarations the application's .mm files use (syntax check on Linux only;
// signatures after Apple's reference documentation).
#pragma once

#import <Foundation/Foundation.h>

// The forward class declarations let earlier interfaces name types that are declared later in the
// file, such as NSImage inside NSButton.
@class NSWindow, NSView, NSImage, NSMenu, NSMenuItem, NSEvent, NSApplication, NSRunningApplication;

typedef NSInteger NSModalResponse;
// static const gives each including file its own copy, so the header can be included in many
// translation units without duplicate-symbol link errors. runModal returns
// NSAlertFirstButtonReturn for the first button added with addButtonWithTitle:, that value plus
// one for the second, and so on.
static const NSModalResponse NSAlertFirstButtonReturn = 1000;

// Each enum below has a fixed underlying type, so its constants convert to the NSUInteger or
// NSInteger properties and parameters that take them without casts.
typedef enum : NSUInteger {
  NSAlertStyleWarning = 0,
  NSAlertStyleInformational = 1,
  NSAlertStyleCritical = 2,
} NSAlertStyle;

// Answering NSTerminateLater defers quitting until replyToApplicationShouldTerminate: is sent to
// NSApplication.
typedef enum : NSUInteger {
  NSTerminateCancel = 0,
  NSTerminateNow = 1,
  NSTerminateLater = 2,
} NSApplicationTerminateReply;

typedef enum : NSInteger {
  NSApplicationActivationPolicyRegular = 0,
  NSApplicationActivationPolicyAccessory = 1,
  NSApplicationActivationPolicyProhibited = 2,
} NSApplicationActivationPolicy;

// Activation options are bit flags meant to be ORed together; each shift gives one distinct bit.
typedef NSUInteger NSApplicationActivationOptions;
enum : NSUInteger {
  NSApplicationActivateAllWindows = 1 << 0,
  NSApplicationActivateIgnoringOtherApps = 1 << 1,
};

// Event masks are 64 bits wide with one shifted bit per event type. NSEventMaskAny is
// NSUIntegerMax, all bits set, so it matches every type.
typedef unsigned long long NSEventMask;
static const NSEventMask NSEventMaskLeftMouseDown = 1ULL << 1;
static const NSEventMask NSEventMaskRightMouseDown = 1ULL << 3;
static const NSEventMask NSEventMaskAny = NSUIntegerMax;

// The preferred edge passed to showRelativeToRect:ofView:preferredEdge: chooses which side of the
// positioning rect the popover opens on.
typedef enum : NSUInteger {
  NSRectEdgeMinX = 0,
  NSRectEdgeMinY = 1,
  NSRectEdgeMaxX = 2,
  NSRectEdgeMaxY = 3,
} NSRectEdge;

// A transient popover closes when the user interacts outside it, while an application-defined one
// stays open until close is called.
typedef enum : NSInteger {
  NSPopoverBehaviorApplicationDefined = 0,
  NSPopoverBehaviorTransient = 1,
  NSPopoverBehaviorSemitransient = 2,
} NSPopoverBehavior;

// representationUsingType:properties: takes one of these to choose the encoded image format.
typedef enum : NSUInteger {
  NSBitmapImageFileTypeTIFF = 0,
  NSBitmapImageFileTypePNG = 4,
} NSBitmapImageFileType;

// Passing this negative length to statusItemWithLength:, or setting it as length, asks for a
// status item sized to fit its content.
static const CGFloat NSVariableStatusItemLength = -1;

@interface NSResponder : NSObject
@end

@interface NSView : NSResponder
- (instancetype)initWithFrame:(NSRect)frameRect;
@property NSRect frame;
@property NSRect bounds;
// window is weak and is nil while the view is not in a window.
@property(readonly, weak) NSWindow* window;
@end

@interface NSWindow : NSResponder
@end

@interface NSControl : NSView
@property(copy) NSString* stringValue;
// target is weak, so the control does not keep its action receiver alive; the receiver must be
// retained elsewhere.
@property(weak) id target;
@property SEL action;
@end

@interface NSButton : NSControl
@property(strong) NSImage* image;
- (void)highlight:(BOOL)flag;
@end

@interface NSStatusBarButton : NSButton
@end

@interface NSTextField : NSControl
@end

@interface NSViewController : NSResponder
@property(strong) NSView* view;
@end

@interface NSImage : NSObject
+ (NSImage*)imageNamed:(NSString*)name;
@property NSSize size;
- (void)setTemplate:(BOOL)isTemplate;
// TIFFRepresentation feeds NSBitmapImageRep's imageRepWithData:, which can then re-encode the
// image with representationUsingType:properties:.
@property(readonly) NSData* TIFFRepresentation;
@end

@interface NSImageRep : NSObject
@end

@interface NSBitmapImageRep : NSImageRep
+ (instancetype)imageRepWithData:(NSData*)data;
- (NSData*)representationUsingType:(NSBitmapImageFileType)storageType
                        properties:(NSDictionary<NSString*, id>*)properties;
@end

@interface NSAlert : NSObject
@property NSAlertStyle alertStyle;
@property(copy) NSString* messageText;
@property(copy) NSString* informativeText;
@property(strong) NSView* accessoryView;
- (id)addButtonWithTitle:(NSString*)title;
- (NSModalResponse)runModal;
@end

@interface NSEvent : NSObject
@property(readonly, weak) NSWindow* window;
+ (id)addLocalMonitorForEventsMatchingMask:(NSEventMask)mask handler:(NSEvent* (^)(NSEvent* event))block;
+ (id)addGlobalMonitorForEventsMatchingMask:(NSEventMask)mask handler:(void (^)(NSEvent* event))block;
+ (void)removeMonitor:(id)eventMonitor;
@end

@interface NSMenuItem : NSObject
+ (NSMenuItem*)separatorItem;
// A menu item's target is weak, as on NSControl.
@property(weak) id target;
@end

@interface NSMenu : NSObject
- (instancetype)initWithTitle:(NSString*)title;
- (NSMenuItem*)addItemWithTitle:(NSString*)string action:(SEL)selector keyEquivalent:(NSString*)charCode;
- (void)addItem:(NSMenuItem*)newItem;
- (BOOL)popUpMenuPositioningItem:(NSMenuItem*)item atLocation:(NSPoint)location inView:(NSView*)view;
@end

@interface NSStatusItem : NSObject
@property(readonly, strong) NSStatusBarButton* button;
// length can be changed after the item is created, including to NSVariableStatusItemLength.
@property CGFloat length;
@end

@interface NSStatusBar : NSObject
@property(class, readonly, strong) NSStatusBar* systemStatusBar;
- (NSStatusItem*)statusItemWithLength:(CGFloat)length;
@end

@interface NSPopover : NSResponder
@property(strong) NSViewController* contentViewController;
@property NSPopoverBehavior behavior;
@property BOOL animates;
// shown is read through the isShown getter, not a method named shown.
@property(readonly, getter=isShown) BOOL shown;
- (void)showRelativeToRect:(NSRect)positioningRect ofView:(NSView*)positioningView preferredEdge:(NSRectEdge)preferredEdge;
- (void)close;
@end

@interface NSRunningApplication : NSObject
@property(readonly) pid_t processIdentifier;
- (BOOL)activateWithOptions:(NSApplicationActivationOptions)options;
@end

@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace* sharedWorkspace;
- (BOOL)openURL:(NSURL*)url;
- (void)activateFileViewerSelectingURLs:(NSArray<NSURL*>*)fileURLs;
- (NSURL*)URLForApplicationToOpenURL:(NSURL*)url;
- (NSImage*)iconForFile:(NSString*)fullPath;
// frontmostApplication is the running application that currently receives key events.
@property(readonly, strong) NSRunningApplication* frontmostApplication;
@end

@protocol NSApplicationDelegate <NSObject>
@end

@interface NSApplication : NSResponder
+ (NSApplication*)sharedApplication;
// The application's delegate is weak, so whoever sets it must keep the delegate object alive.
@property(weak) id<NSApplicationDelegate> delegate;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
- (void)run;
- (void)terminate:(id)sender;
- (void)replyToApplicationShouldTerminate:(BOOL)shouldTerminate;
- (NSEvent*)nextEventMatchingMask:(NSEventMask)mask
                        untilDate:(NSDate*)expiration
                           inMode:(NSRunLoopMode)mode
                          dequeue:(BOOL)deqFlag;
- (void)sendEvent:(NSEvent*)event;
- (void)activateIgnoringOtherApps:(BOOL)flag;
- (void)orderFrontStandardAboutPanel:(id)sender;
@end

extern NSApplication* NSApp;
