// Property-list values (as Foundation hands them) to JSON, for the .mm files only. Booleans
// become true/false, other numbers numbers, dates their ISO 8601 text, data its length.
#pragma once

#import <Foundation/Foundation.h>

#include <string>

#include <nlohmann/json.hpp>

namespace dovrin::darwin {

inline std::string utf8(NSString* text) {
  // A nil string, or one UTF8String cannot convert, gives an empty std::string instead of building
  // from a null pointer.
  const char* chars = text != nil ? [text UTF8String] : nullptr;
  return chars != nullptr ? std::string(chars) : std::string();
}

inline NSString* ns(const std::string& text) {
  NSString* out = [NSString stringWithUTF8String:text.c_str()];
  // stringWithUTF8String: answers nil for bytes that are not valid UTF-8; the empty NSString is
  // returned then.
  return out != nil ? out : @"";
}

inline nlohmann::json json_from_plist(id value) {
  if (value == nil || value == [NSNull null]) {
    return nullptr;
  }
  if ([value isKindOfClass:[NSDictionary class]]) {
    nlohmann::json out = nlohmann::json::object();
    NSDictionary* dict = value;
    for (id key in dict) {
      // Keys that are not strings are dropped, since JSON object keys are text.
      if ([key isKindOfClass:[NSString class]]) {
        out[utf8(key)] = json_from_plist(dict[key]);
      }
    }
    return out;
  }
  if ([value isKindOfClass:[NSArray class]]) {
    nlohmann::json out = nlohmann::json::array();
    for (id item in (NSArray*)value) {
      out.push_back(json_from_plist(item));
    }
    return out;
  }
  if ([value isKindOfClass:[NSString class]]) {
    return utf8(value);
  }
  if ([value isKindOfClass:[NSNumber class]]) {
    NSNumber* number = value;
    // NSNumber also wraps booleans; the CFBoolean type check tells them from the integers 0 and 1,
    // so they come out as true/false.
    if (CFGetTypeID((__bridge CFTypeRef)number) == CFBooleanGetTypeID()) {
      return static_cast<bool>([number boolValue]);
    }
    const char* type = [number objCType];
    // 'f' is float and 'd' double; every other encoding is read as a 64-bit integer.
    if (type != nullptr && (*type == 'f' || *type == 'd')) {
      return [number doubleValue];
    }
    return static_cast<long long>([number longLongValue]);
  }
  if ([value isKindOfClass:[NSDate class]]) {
    // A new formatter for each date, with its default options.
    NSISO8601DateFormatter* format = [[NSISO8601DateFormatter alloc] init];
    return utf8([format stringFromDate:value]);
  }
  if ([value isKindOfClass:[NSData class]]) {
    return static_cast<long long>([(NSData*)value length]);
  }
  // Any other class becomes null, the same as nil and NSNull.
  return nullptr;
}

}  // namespace dovrin::darwin
