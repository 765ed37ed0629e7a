// The system configuration's current proxy dictionary.
#import <Foundation/Foundation.h>
#import <SystemConfiguration/SystemConfiguration.h>

#include "dovrin/darwin/mac_parts.hpp"
#include "dovrin/darwin/plist_json.h"

namespace dovrin::darwin {

namespace {

class MacSystemProxies : public SystemProxies {
 public:
  std::optional<nlohmann::json> dictionary() override {
    @try {
      CFDictionaryRef proxies = SCDynamicStoreCopyProxies(NULL);
      if (proxies == NULL) {
        return std::nullopt;
      }
      NSDictionary* dict = (__bridge_transfer NSDictionary*)proxies;
      return json_from_plist(dict);
    } @catch (NSException* e) {
      NSLog(@"Dovrin: proxies: %@", e);
      return std::nullopt;
    }
  }
};

}  // namespace

std::unique_ptr<SystemProxies> make_mac_system_proxies() {
  return std::make_unique<MacSystemProxies>();
}

}  // namespace dovrin::darwin
