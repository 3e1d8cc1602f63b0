// Stands in for the platform's permission library: answers 7 when asked about
// the audio-capture service with no options, -7 otherwise. The service comes
// as the platform layer makes it: a CFString on macOS, UTF-8 text elsewhere.

#include <cstdint>
#include <cstring>

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#endif

namespace {

bool isAudioCapture(const void* service) {
    if (!service) return false;
#ifdef __APPLE__
    auto string = static_cast<CFStringRef>(service);
    return CFGetTypeID(string) == CFStringGetTypeID() && CFEqual(string, CFSTR("kTCCServiceAudioCapture"));
#else
    return std::strcmp(static_cast<const char*>(service), "kTCCServiceAudioCapture") == 0;
#endif
}

} // namespace

extern "C" std::int32_t TCCAccessPreflight(const void* service, const void* options) {
    return isAudioCapture(service) && !options ? 7 : -7;
}
