// Stand-in for the parts of the Scripting Bridge the macOS files use (syntax checks only).
#pragma once

#import <Foundation/Foundation.h>

typedef struct AEDesc {
  unsigned int descriptorType;
  void* dataHandle;
} AEDesc;
typedef AEDesc AppleEvent;

@interface SBObject : NSObject
- (instancetype)initWithProperties:(NSDictionary*)properties;
- (id)get;
- (NSError*)lastError;
@end

@interface SBElementArray : NSMutableArray
@end

@protocol SBApplicationDelegate
- (id)eventDidFail:(const AppleEvent*)event withError:(NSError*)error;
@end

@interface SBApplication : SBObject
+ (instancetype)applicationWithURL:(NSURL*)url;
@property(readonly, getter=isRunning) BOOL running;
- (void)activate;
@property(strong) id<SBApplicationDelegate> delegate;
- (Class)classForScriptingClass:(NSString*)className;
@end
