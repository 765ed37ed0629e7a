// Stub of the CoreFoundation declarations the application's .mm files use, for the syntax check
// on Linux only; signatures after Apple's reference documentation.
#pragma once

typedef const void* CFTypeRef;
typedef unsigned long CFTypeID;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef long CFIndex;

#ifdef __cplusplus
extern "C" {
#endif
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFBooleanGetTypeID(void);
void CFRelease(CFTypeRef cf);
#ifdef __cplusplus
}
#endif

// Bundles, strings, arrays and locales, as i18n_mac.cpp and version_mac.cpp use them.
typedef struct __CFBundle* CFBundleRef;
typedef const struct __CFArray* CFArrayRef;
typedef unsigned int CFStringEncoding;
static const CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
#define CFSTR(text) ((CFStringRef)(text))

#ifdef __cplusplus
extern "C" {
#endif
CFBundleRef CFBundleGetMainBundle(void);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
CFTypeID CFStringGetTypeID(void);
unsigned char CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                                 CFStringEncoding encoding);
CFArrayRef CFLocaleCopyPreferredLanguages(void);
CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
#ifdef __cplusplus
}
#endif
