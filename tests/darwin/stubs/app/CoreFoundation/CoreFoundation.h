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
