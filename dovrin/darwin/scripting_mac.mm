// The Scripting Bridge behind the portable scripting interface. Every message is wrapped: an
// Apple event error (reported through lastError, with a delegate that keeps the bridge from
// raising) or an Objective-C exception becomes a ScriptError.
#import <Foundation/Foundation.h>
#import <ScriptingBridge/ScriptingBridge.h>

#include "dovrin/darwin/system_mac.hpp"

// The commands the applications' scripting dictionaries add to their generated classes.
@protocol DVScriptCommands
- (id)open:(id)files;
- (void)open:(id)file invisible:(BOOL)invisible options:(NSString*)options;
- (BOOL)exists;
- (void)open;
@end

// Swallows the bridge's error events so that the failed call answers and lastError tells.
@interface DVScriptErrors : NSObject <SBApplicationDelegate>
@end

@implementation DVScriptErrors
- (id)eventDidFail:(const AppleEvent*)event withError:(NSError*)error {
  (void)event;
  (void)error;
  return nil;
}
@end

namespace dovrin::darwin {

namespace {

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }

std::string utf8(NSString* text) {
  const char* bytes = text ? [text UTF8String] : nullptr;
  return bytes ? std::string(bytes) : std::string();
}

// A scripting value as JSON: text, numbers, booleans, file URLs as their POSIX path, records.
nlohmann::json to_json(id value) {
  if (!value || value == [NSNull null]) return nullptr;
  if ([value isKindOfClass:[NSString class]]) return utf8(value);
  if ([value isKindOfClass:[NSURL class]]) return utf8([(NSURL*)value path]);
  if ([value isKindOfClass:[NSNumber class]]) {
    NSNumber* number = value;
    if (strcmp([number objCType], @encode(BOOL)) == 0 || strcmp([number objCType], "c") == 0) {
      return static_cast<bool>([number boolValue]);
    }
    return [number doubleValue];
  }
  if ([value isKindOfClass:[NSDictionary class]]) {
    auto out = nlohmann::json::object();
    NSDictionary* dict = value;
    for (id key in dict) out[utf8([key description])] = to_json(dict[key]);
    return out;
  }
  if ([value isKindOfClass:[NSArray class]]) {
    auto out = nlohmann::json::array();
    for (id item in (NSArray*)value) out.push_back(to_json(item));
    return out;
  }
  return utf8([value description]);
}

id from_json(const nlohmann::json& value) {
  if (value.is_string()) return ns(value.get<std::string>());
  if (value.is_boolean()) return [NSNumber numberWithBool:value.get<bool>()];
  if (value.is_number_integer()) return [NSNumber numberWithLongLong:value.get<long long>()];
  if (value.is_number()) return [NSNumber numberWithDouble:value.get<double>()];
  if (value.is_object()) {
    NSMutableDictionary* out = [NSMutableDictionary dictionary];
    for (const auto& [key, item] : value.items()) out[ns(key)] = from_json(item);
    return out;
  }
  if (value.is_array()) {
    NSMutableArray* out = [NSMutableArray array];
    for (const auto& item : value) [out addObject:from_json(item)];
    return out;
  }
  return [NSNull null];
}

// Throws the error of the last event the object sent, if it failed.
void check(SBObject* object) {
  NSError* error = [object lastError];
  if (error) throw ScriptError(static_cast<int>([error code]), utf8([error localizedDescription]));
}

[[noreturn]] void rethrow(NSException* e) {
  throw ScriptError(-1, utf8([e name]) + ": " + utf8([e reason]));
}

class MacScriptObject : public ScriptObject {
 public:
  explicit MacScriptObject(SBObject* object) : object_(object) {}

  nlohmann::json get(const std::string& property) override {
    @autoreleasepool {
      @try {
        id value = [object_ valueForKey:ns(property)];
        if ([value isKindOfClass:[SBObject class]]) value = [(SBObject*)value get];
        check(object_);
        return to_json(value);
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

  std::shared_ptr<ScriptObject> object(const std::string& property) override {
    @autoreleasepool {
      @try {
        id value = [object_ valueForKey:ns(property)];
        check(object_);
        if (![value isKindOfClass:[SBObject class]]) return nullptr;
        return std::make_shared<MacScriptObject>(value);
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

  std::vector<std::shared_ptr<ScriptObject>> elements(const std::string& name) override {
    std::vector<std::shared_ptr<ScriptObject>> out;
    @autoreleasepool {
      @try {
        SBElementArray* array = [object_ valueForKey:ns(name)];
        check(object_);
        NSUInteger count = [array count];
        check(object_);
        for (NSUInteger i = 0; i < count; ++i) {
          out.push_back(std::make_shared<MacScriptObject>([array objectAtIndex:i]));
        }
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
    return out;
  }

  void add(const std::string& name, const std::shared_ptr<ScriptObject>& made) override {
    auto* made_object = dynamic_cast<MacScriptObject*>(made.get());
    if (!made_object) throw ScriptError(-1700, "Not a scripting object of this application.");
    @autoreleasepool {
      @try {
        SBElementArray* array = [object_ valueForKey:ns(name)];
        [array addObject:made_object->object_];
        check(object_);
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

  bool exists() override {
    @autoreleasepool {
      @try {
        BOOL found = [(id<DVScriptCommands>)object_ exists];
        check(object_);
        return found;
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

  void open_object() override {
    @autoreleasepool {
      @try {
        [(id<DVScriptCommands>)object_ open];
        check(object_);
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

 protected:
  SBObject* object_;
};

class MacScriptApplication : public ScriptApplication {
 public:
  explicit MacScriptApplication(SBApplication* app) : app_(app), self_(app) {}

  nlohmann::json get(const std::string& property) override { return self_.get(property); }
  std::shared_ptr<ScriptObject> object(const std::string& property) override { return self_.object(property); }
  std::vector<std::shared_ptr<ScriptObject>> elements(const std::string& name) override { return self_.elements(name); }
  void add(const std::string& name, const std::shared_ptr<ScriptObject>& made) override { self_.add(name, made); }
  bool exists() override { return true; }
  void open_object() override { self_.open_object(); }

  bool is_running() override {
    @autoreleasepool {
      @try {
        return [app_ isRunning];
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

  void activate() override {
    @autoreleasepool {
      @try {
        [app_ activate];
        check(app_);
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

  std::shared_ptr<ScriptObject> open(const std::filesystem::path& file) override {
    @autoreleasepool {
      @try {
        NSURL* url = [NSURL fileURLWithPath:ns(file.string()) isDirectory:NO];
        id doc = [(id<DVScriptCommands>)app_ open:url];
        check(app_);
        if (![doc isKindOfClass:[SBObject class]]) return nullptr;
        return std::make_shared<MacScriptObject>(doc);
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

  void open_invisible(const std::filesystem::path& file, bool invisible, const std::string& options) override {
    @autoreleasepool {
      @try {
        NSURL* url = [NSURL fileURLWithPath:ns(file.string()) isDirectory:NO];
        [(id<DVScriptCommands>)app_ open:url invisible:(invisible ? YES : NO) options:ns(options)];
        check(app_);
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

  std::shared_ptr<ScriptObject> make(const std::string& class_name, const nlohmann::json& properties) override {
    @autoreleasepool {
      @try {
        Class made_class = [app_ classForScriptingClass:ns(class_name)];
        if (!made_class) throw ScriptError(-1700, "No scripting class " + class_name);
        NSDictionary* props = properties.is_object() ? from_json(properties) : @{};
        SBObject* made = [[made_class alloc] initWithProperties:props];
        return std::make_shared<MacScriptObject>(made);
      } @catch (NSException* e) {
        rethrow(e);
      }
    }
  }

 private:
  SBApplication* app_;
  MacScriptObject self_;
};

class MacScripting : public Scripting {
 public:
  MacScripting() : errors_([[DVScriptErrors alloc] init]) {}

  std::shared_ptr<ScriptApplication> application(const std::filesystem::path& bundle_path) override {
    @autoreleasepool {
      @try {
        NSURL* url = [NSURL fileURLWithPath:ns(bundle_path.string()) isDirectory:YES];
        SBApplication* app = [SBApplication applicationWithURL:url];
        if (!app) return nullptr;
        [app setDelegate:errors_];
        return std::make_shared<MacScriptApplication>(app);
      } @catch (NSException* e) {
        return nullptr;
      }
    }
  }

 private:
  DVScriptErrors* errors_;
};

}  // namespace

std::unique_ptr<Scripting> make_mac_scripting() { return std::make_unique<MacScripting>(); }

}  // namespace dovrin::darwin
