// Stand-in for the parts of Foundation the macOS files use (syntax checks only).
#pragma once

#include <stddef.h>
#include <string.h>

// objc/objc.h on arm64.
typedef bool BOOL;
// YES and NO expand to the compiler's Objective-C boolean literal keywords, so boxing them with @
// yields a boolean NSNumber rather than an integer one.
#define YES __objc_yes
#define NO __objc_no
// nil is nullptr, so it converts to any object, block or C pointer type.
#define nil nullptr

// Both widths follow long, which is 64 bits on the LP64 arm64 target named above.
typedef long NSInteger;
typedef unsigned long NSUInteger;

// The forward declarations let the NSObject protocol and class mention NSString before its
// @interface appears further down.
@class NSString, NSArray, NSDictionary, NSURL;

// The protocol repeats the class's instance methods, so a value typed only as conforming to
// NSObject can still call them.
@protocol NSObject
- (BOOL)isKindOfClass:(Class)aClass;
- (BOOL)respondsToSelector:(SEL)aSelector;
@property(readonly, copy) NSString* description;
@end

__attribute__((objc_root_class))
@interface NSObject <NSObject>
+ (instancetype)alloc;
+ (instancetype)new;
+ (Class)class;
- (instancetype)init;
- (BOOL)isKindOfClass:(Class)aClass;
- (BOOL)respondsToSelector:(SEL)aSelector;
@property(readonly, copy) NSString* description;
@end

@interface NSObject (NSKeyValueCoding)
- (id)valueForKey:(NSString*)key;
@end

typedef struct {
  // These are the fields that for-in loops pass to countByEnumeratingWithState:objects:count:.
  // state is zero on the first call, itemsPtr points at the current batch, and mutationsPtr is
  // read to detect the collection changing mid-loop.
  unsigned long state;
  id __unsafe_unretained* itemsPtr;
  unsigned long* mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;

// NSArray and NSDictionary adopt this protocol below, which is what lets for-in loops iterate
// them.
@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(id __unsafe_unretained[])buffer
                                    count:(NSUInteger)len;
@end

@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
@property(readonly) const char* UTF8String;
@end

@interface NSConstantString : NSString
@end

@interface NSNumber : NSObject
+ (NSNumber*)numberWithBool:(BOOL)value;
+ (NSNumber*)numberWithLongLong:(long long)value;
+ (NSNumber*)numberWithDouble:(double)value;
@property(readonly) BOOL boolValue;
@property(readonly) double doubleValue;
// objCType reports the stored value's type encoding, so a caller can tell a boolean NSNumber from
// a numeric one before choosing boolValue or doubleValue.
@property(readonly) const char* objCType;
@end

@interface NSNull : NSObject
+ (NSNull*)null;
@end

@interface NSArray<__covariant ObjectType> : NSObject <NSFastEnumeration>
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
// firstObject is nil on an empty array, whereas objectAtIndex raises for an index out of range.
@property(readonly) ObjectType firstObject;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)idx;
@end

@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
+ (instancetype)array;
- (void)addObject:(ObjectType)anObject;
@end

@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject <NSFastEnumeration>
+ (instancetype)dictionaryWithObjects:(const ObjectType[])objects forKeys:(const KeyType[])keys count:(NSUInteger)cnt;
- (ObjectType)objectForKeyedSubscript:(KeyType)key;
@end

@interface NSMutableDictionary<KeyType, ObjectType> : NSDictionary<KeyType, ObjectType>
+ (instancetype)dictionary;
- (void)setObject:(ObjectType)obj forKeyedSubscript:(KeyType)key;
@end

@interface NSURL : NSObject
+ (NSURL*)fileURLWithPath:(NSString*)path isDirectory:(BOOL)isDir;
// path gives the POSIX path of a file URL.
@property(readonly, copy) NSString* path;
@end

typedef NSString* NSErrorDomain;

@interface NSError : NSObject
@property(readonly) NSInteger code;
@property(readonly, copy) NSErrorDomain domain;
@property(readonly, copy) NSString* localizedDescription;
@end

typedef NSString* NSExceptionName;

@interface NSException : NSObject
@property(readonly, copy) NSExceptionName name;
@property(readonly, copy) NSString* reason;
@end

@interface NSBundle : NSObject
+ (instancetype)bundleWithURL:(NSURL*)url;
@property(readonly, copy) NSString* bundleIdentifier;
// infoDictionary maps the bundle's information keys, as strings, to values of any type.
@property(readonly, copy) NSDictionary<NSString*, id>* infoDictionary;
@end

typedef enum : NSUInteger {
  // The enum has a fixed NSUInteger base, so these constants pass straight to
  // URLsForDirectory:inDomains:.
  NSApplicationSupportDirectory = 14,
  NSDocumentDirectory = 9,
} NSSearchPathDirectory;

// An options type: the constants combine with "|".
typedef NSUInteger NSSearchPathDomainMask;
// The anonymous enum with an NSUInteger base gives the mask bit the same width as the
// NSSearchPathDomainMask typedef above.
enum : NSUInteger {
  NSUserDomainMask = 1,
};

// defaultManager is a class property, read as NSFileManager.defaultManager.
// URLsForDirectory:inDomains: returns an array of URLs, which can be empty.
@interface NSFileManager : NSObject
@property(class, readonly, strong) NSFileManager* defaultManager;
- (NSArray<NSURL*>*)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domainMask;
@end

@interface NSAppleEventDescriptor : NSObject
@end
