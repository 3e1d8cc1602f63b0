// Stands in for the platform's permission library: answers 7 when asked about
// the audio-capture service with no options, -7 otherwise.

#include <cstdint>
#include <cstring>

extern "C" std::int32_t TCCAccessPreflight(const void* service, const void* options) {
    const char* name = static_cast<const char*>(service);
    return (name && std::strcmp(name, "kTCCServiceAudioCapture") == 0 && !options) ? 7 : -7;
}
