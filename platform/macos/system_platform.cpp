// CoreAudio and TCC for the core: every process-object call passes straight through
// to the system, and its status comes back unchanged. The selectors are the
// core's four-character codes, so SDKs older than macOS 14.2 build too; on
// such systems the list read fails and the tool reports its error line.

#include <Availability.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>

#include <tarnlow/core_audio_processes.hpp>
#include <tarnlow/permissions.hpp>

#include "core_audio_enumeration.hpp"
#include "running_application.hpp"
#include "tcc.hpp"

namespace tarnlow::macos {

// The core's literal codes are the SDK's constants.
static_assert(kSystemObject == kAudioObjectSystemObject);
static_assert(kScopeGlobal == kAudioObjectPropertyScopeGlobal);
static_assert(kElementMain == kAudioObjectPropertyElementMain);
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 140200 // the process objects' properties
static_assert(kProcessObjectList == kAudioHardwarePropertyProcessObjectList);
static_assert(kProcessIsRunningInput == kAudioProcessPropertyIsRunningInput);
static_assert(kProcessPID == kAudioProcessPropertyPID);
static_assert(kProcessBundleID == kAudioProcessPropertyBundleID);
#endif

namespace {

AudioObjectPropertyAddress systemAddress(const PropertyAddress& address) {
    return {address.selector, address.scope, address.element};
}

// UTF-8 text of a string reference, of any length.
std::string utf8Text(CFStringRef string) {
    if (const char* direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return direct;
    const CFIndex length = CFStringGetLength(string); // in UTF-16 units
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8);
    if (capacity == kCFNotFound) return {};
    std::string text(static_cast<std::size_t>(capacity), '\0');
    CFIndex used = 0;
    // A character UTF-8 cannot carry (an unpaired surrogate) becomes '?'
    // instead of ending the text there.
    CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<UInt8*>(text.data()), capacity, &used);
    text.resize(static_cast<std::size_t>(used));
    return text;
}

class CoreAudioPlatform final : public AudioPlatform {
public:
    OSStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                              const void* qualifier, std::uint32_t& outSize) override {
        const AudioObjectPropertyAddress system = systemAddress(address);
        return AudioObjectGetPropertyDataSize(object, &system, qualifierSize, qualifier, &outSize);
    }

    OSStatus propertyData(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                          const void* qualifier, std::uint32_t& ioSize, void* outData) override {
        const AudioObjectPropertyAddress system = systemAddress(address);
        return AudioObjectGetPropertyData(object, &system, qualifierSize, qualifier, &ioSize, outData);
    }

    void* findSymbol(const char* name) override { return dlsym(RTLD_DEFAULT, name); }

    std::string runningApplicationBundleId(pid_t pid) override { return macos::runningApplicationBundleId(pid); }

    std::string stringText(StringRef ref) override {
        auto string = static_cast<CFStringRef>(ref);
        if (CFGetTypeID(string) != CFStringGetTypeID()) return {};
        return utf8Text(string);
    }

    void releaseString(StringRef ref) override {
        if (ref) CFRelease(ref);
    }
};

} // namespace

AudioPlatform& systemAudioPlatform() {
    // Never destroyed: it lives as long as the process, which ends by exit().
    static auto* platform = new CoreAudioPlatform();
    return *platform;
}

} // namespace tarnlow::macos

namespace tarnlow {

std::vector<InputHolder> CoreAudioProcesses::holders() { return macos::holders(macos::systemAudioPlatform()); }

// CoreAudio is read at each poll, and tells nothing between polls.
void CoreAudioProcesses::setPollHints(PollHints) {}

std::int32_t Permissions::audioCaptureStatus() { return macos::audioCaptureStatus(macos::kTccLibrary); }

} // namespace tarnlow
