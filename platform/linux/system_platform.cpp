#include "audio_platform.hpp"

namespace tarnlow {

namespace {
class Unavailable final : public AudioPlatform {
public:
    OSStatus propertyDataSize(AudioObjectID, const PropertyAddress&, std::uint32_t, const void*,
                              std::uint32_t&) override { return -1; }
    OSStatus propertyData(AudioObjectID, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t&,
                          void*) override { return -1; }
    void* findSymbol(const char*) override { return nullptr; }
    std::string runningApplicationBundleId(pid_t) override { return {}; }
    std::string stringText(StringRef) override { return {}; }
    void releaseString(StringRef) override {}
};
} // namespace

AudioPlatform& systemAudioPlatform() {
    static Unavailable platform;
    return platform;
}

} // namespace tarnlow
