// The user-defaults domain of the bundle identifier.
#import <Foundation/Foundation.h>

#include "dovrin/darwin/mac_parts.hpp"
#include "dovrin/darwin/plist_json.h"

namespace dovrin::darwin {

namespace {

class MacDefaults : public Defaults {
 public:
  std::optional<nlohmann::json> domain(const std::string& bundle_id) override {
    @try {
      NSDictionary* dict = [[NSUserDefaults standardUserDefaults] persistentDomainForName:ns(bundle_id)];
      if (dict == nil) {
        return std::nullopt;
      }
      return json_from_plist(dict);
    } @catch (NSException* e) {
      NSLog(@"Dovrin: defaults: %@", e);
      return std::nullopt;
    }
  }
};

}  // namespace

std::unique_ptr<Defaults> make_mac_defaults() {
  return std::make_unique<MacDefaults>();
}

}  // namespace dovrin::darwin
