// Stand-in for the parts of CoreFoundation the macOS files use (syntax checks only).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char UInt8;
typedef unsigned char Boolean;
typedef long CFIndex;
// Every Ref type here is a pointer, so any of them can be passed to CFRelease as a CFTypeRef.
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFURL* CFURLRef;

// Selects how CFURLCopyFileSystemPath formats the path; POSIX style gives slash-separated paths.
typedef CFIndex CFURLPathStyle;
enum {
  kCFURLPOSIXPathStyle = 0,
  kCFURLHFSPathStyle = 1,
  kCFURLWindowsPathStyle = 2,
};

extern const CFAllocatorRef kCFAllocatorDefault;

// By CoreFoundation's Create rule, the returned URL, like the string from the Copy call below,
// belongs to the caller, who must CFRelease it.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory);
CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);
void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}
#endif
