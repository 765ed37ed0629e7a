// Stub of the SystemConfiguration declaration proxies_mac.mm uses (syntax check only).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

typedef const struct __SCDynamicStore* SCDynamicStoreRef;

#ifdef __cplusplus
extern "C" {
#endif
CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);
#ifdef __cplusplus
}
#endif
