// Stub of the Foundation declarations the application's .mm files use, for the syntax check on
// Linux only; signatures after Apple's reference documentation. It proves nothing about the
// real SDK; it catches drift between the .mm files and the portable interfaces.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <limits.h>

// Unlike the other Foundation header in this tree, which uses bool, BOOL here is signed char. A
// stored value other than 0 or 1 is therefore not folded to YES, and comparing it with YES fails.
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#define nil nullptr
#define NS_ASSUME_NONNULL_BEGIN
#define NS_ASSUME_NONNULL_END
#ifndef MAX
// MAX evaluates the larger argument twice, so an argument with side effects, such as i++, runs
// twice. The guard keeps any earlier definition.
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif
typedef long NSInteger;
typedef unsigned long NSUInteger;
// NSUIntegerMax is ULONG_MAX, which is why limits.h is included above.
#define NSUIntegerMax ULONG_MAX
// CGFloat is double, and the NSRect and NSSize helpers below are built on it.
typedef double CGFloat;
typedef double NSTimeInterval;
// The Apple event class, ID and keyword types are all four-character codes held in an unsigned
// int, matching the parameters of NSAppleEventManager below.
typedef unsigned int FourCharCode;
typedef FourCharCode AEEventClass;
typedef FourCharCode AEEventID;
typedef FourCharCode AEKeyword;
typedef int pid_t;

// The geometry structs are plain aggregates, and the NS names alias the CG ones, so an NSRect and
// a CGRect are the same type.
struct CGPoint { CGFloat x; CGFloat y; };
struct CGSize { CGFloat width; CGFloat height; };
struct CGRect { CGPoint origin; CGSize size; };
typedef CGPoint NSPoint;
typedef CGSize NSSize;
typedef CGRect NSRect;
// The Make helpers fill the aggregates in field order. For example, NSMakeRect(0, 0, 320, 200)
// gives origin (0, 0) and a size of 320 by 200. Being inline, they can be defined in every file
// that includes the header.
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return {{x, y}, {w, h}}; }
inline NSSize NSMakeSize(CGFloat w, CGFloat h) { return {w, h}; }
inline NSPoint NSMakePoint(CGFloat x, CGFloat y) { return {x, y}; }

@class NSString, NSArray, NSDictionary, NSError, NSURL, NSData;

// The protocol is empty here; the NSObject class below declares its methods itself.
@protocol NSObject
@end

__attribute__((objc_root_class))
@interface NSObject <NSObject>
+ (instancetype)alloc;
- (instancetype)init;
- (BOOL)isKindOfClass:(Class)aClass;
+ (Class)class;
@end

typedef struct {
  // This is the layout of the for-in iteration state that
  // countByEnumeratingWithState:objects:count: fills in.
  unsigned long state;
  id __unsafe_unretained* itemsPtr;
  unsigned long* mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;

@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(id __unsafe_unretained[])buffer
                                    count:(NSUInteger)len;
@end

@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
+ (instancetype)stringWithFormat:(NSString*)format, ...;
@property(readonly) const char* UTF8String;
// lastPathComponent and stringByDeletingPathExtension chain to turn a path such as
// /Applications/X.app into X.
@property(readonly, copy) NSString* lastPathComponent;
@property(readonly, copy) NSString* stringByDeletingPathExtension;
@end

@interface NSArray<ObjectType> : NSObject <NSFastEnumeration>
+ (instancetype)arrayWithObjects:(const ObjectType[])objects count:(NSUInteger)cnt;
// count is the element count; arrayWithObjects:count: builds an array from a C array of that many
// objects.
@property(readonly) NSUInteger count;
@end

@interface NSDictionary<KeyType, ObjectType> : NSObject <NSFastEnumeration>
+ (instancetype)dictionaryWithObjects:(const ObjectType[])objects
                              forKeys:(const KeyType[])keys
                                count:(NSUInteger)cnt;
- (ObjectType)objectForKeyedSubscript:(KeyType)key;
@end

@interface NSMutableDictionary<KeyType, ObjectType> : NSDictionary<KeyType, ObjectType>
+ (instancetype)dictionary;
- (void)setObject:(ObjectType)obj forKeyedSubscript:(KeyType)key;
@end

@interface NSNull : NSObject
+ (NSNull*)null;
@end

@interface NSNumber : NSObject
@property(readonly) BOOL boolValue;
// objCType reports the stored type encoding, so a caller can tell a boolean or integer from a
// floating value before choosing doubleValue or longLongValue.
@property(readonly) const char* objCType;
@property(readonly) double doubleValue;
@property(readonly) long long longLongValue;
@end

@interface NSDate : NSObject
+ (instancetype)dateWithTimeIntervalSinceNow:(NSTimeInterval)secs;
@end

typedef NSString* NSRunLoopMode;
// Run-loop modes are strings, and this one is the mode passed to NSApplication's
// nextEventMatchingMask:untilDate:inMode:dequeue:.
extern NSRunLoopMode const NSDefaultRunLoopMode;

@interface NSISO8601DateFormatter : NSObject
- (NSString*)stringFromDate:(NSDate*)date;
@end

@interface NSData : NSObject
@property(readonly) const void* bytes;
@property(readonly) NSUInteger length;
@end

@interface NSURL : NSObject
+ (instancetype)fileURLWithPath:(NSString*)path;
+ (instancetype)URLWithString:(NSString*)URLString;
@property(readonly, copy) NSString* path;
@property(readonly, copy) NSString* absoluteString;
@property(readonly, copy) NSURL* URLByDeletingLastPathComponent;
@property(readonly, copy) NSString* lastPathComponent;
@end

@interface NSURLRequest : NSObject
@property(readonly, copy) NSURL* URL;
@end

@interface NSBundle : NSObject
+ (NSBundle*)mainBundle;
+ (instancetype)bundleWithURL:(NSURL*)url;
// bundleIdentifier is nil for a bundle that declares no identifier.
@property(readonly, copy) NSString* bundleIdentifier;
- (id)objectForInfoDictionaryKey:(NSString*)key;
- (NSURL*)URLForResource:(NSString*)name withExtension:(NSString*)ext subdirectory:(NSString*)subpath;
@end

@interface NSError : NSObject
@property(readonly) NSInteger code;
@end

@interface NSFileManager : NSObject
+ (NSFileManager*)defaultManager;
- (BOOL)trashItemAtURL:(NSURL*)url
      resultingItemURL:(NSURL* __autoreleasing*)outResultingURL
                 error:(NSError* __autoreleasing*)error;
@end

@interface NSException : NSObject
@property(readonly, copy) NSString* reason;
// callStackSymbols gives one formatted string per stack frame at the point the exception was
// raised.
@property(readonly, copy) NSArray<NSString*>* callStackSymbols;
@end

@interface NSThread : NSObject
@property(class, readonly) BOOL isMainThread;
// isMainThread is a class property. With dispatch_get_main_queue below, it lets a caller avoid
// calling dispatch_sync onto the main queue from the main thread, which would deadlock.
@end

@interface NSUserDefaults : NSObject
@property(class, readonly, strong) NSUserDefaults* standardUserDefaults;
- (NSDictionary<NSString*, id>*)persistentDomainForName:(NSString*)domainName;
// persistentDomainForName: returns nil when no such domain exists.
@end

@interface NSUUID : NSObject
+ (instancetype)UUID;
// UUIDString is the hyphenated text form of the random UUID made by +UUID.
@property(readonly, copy) NSString* UUIDString;
@end

@interface NSTimer : NSObject
+ (NSTimer*)scheduledTimerWithTimeInterval:(NSTimeInterval)interval
                                   repeats:(BOOL)repeats
                                     block:(void (^)(NSTimer* timer))block;
- (void)invalidate;
// A repeating timer stays scheduled until invalidate is called. Its block receives the timer, so
// it can invalidate itself.
@end

@interface NSNotification : NSObject
@end

@interface NSAppleEventDescriptor : NSObject
- (NSAppleEventDescriptor*)paramDescriptorForKeyword:(AEKeyword)keyword;
@property(readonly, copy) NSString* stringValue;
@end

@interface NSAppleEventManager : NSObject
+ (NSAppleEventManager*)sharedAppleEventManager;
- (void)setEventHandler:(id)handler
            andSelector:(SEL)handleEventSelector
          forEventClass:(AEEventClass)eventClass
             andEventID:(AEEventID)eventID;
@end

#ifdef __cplusplus
extern "C" {
#endif
// NSLog has C linkage and takes an NSString format using printf-style specifiers plus %@ for
// objects.
void NSLog(NSString* format, ...);
#ifdef __cplusplus
}
#endif

// Grand Central Dispatch, as the files use it.
typedef struct dispatch_queue_s* dispatch_queue_t;
// dispatch_block_t is a block type, so these declarations need the compiler's blocks extension.
typedef void (^dispatch_block_t)(void);
#ifdef __cplusplus
extern "C" {
#endif
dispatch_queue_t dispatch_get_main_queue(void);
// dispatch_sync returns only after the block has run on the queue, while dispatch_async returns at
// once.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
#ifdef __cplusplus
}
#endif
