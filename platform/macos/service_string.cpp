// The permission query's service name as a CoreFoundation string.

#include <CoreFoundation/CoreFoundation.h>

#include "tcc.hpp"

namespace tarnlow::macos {

const void* makeServiceString(const char* utf8) {
    return CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8);
}

void releaseServiceString(const void* ref) {
    if (ref) CFRelease(ref);
}

} // namespace tarnlow::macos
