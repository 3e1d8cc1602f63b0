#pragma once

// The enumeration of CoreAudio's process objects, in plain C++ against
// AudioPlatform: exactly the calls the enumeration makes, shaped like
// CoreAudio's own so that system_platform.cpp is a thin pass-through and the
// unit tests (which build on every system) can stand in for it. No Apple
// header here.

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include <tarnlow/input_holder.hpp>

namespace tarnlow::macos {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr AudioObjectID kSystemObject = 1;
constexpr std::uint32_t kScopeGlobal = fourCharCode("glob");
constexpr std::uint32_t kElementMain = 0;
constexpr std::uint32_t kProcessObjectList = fourCharCode("prs#");
constexpr std::uint32_t kProcessIsRunningInput = fourCharCode("piri");
constexpr std::uint32_t kProcessPID = fourCharCode("ppid");
constexpr std::uint32_t kProcessBundleID = fourCharCode("pbid");

struct PropertyAddress {
    std::uint32_t selector;
    std::uint32_t scope;
    std::uint32_t element;
};

// Every property read here is global, of the main element.
constexpr PropertyAddress globalAddress(std::uint32_t selector) { return {selector, kScopeGlobal, kElementMain}; }

// A string reference handed over by a bundle-identifier read; the reader owns it.
using StringRef = const void*;
using ResponsibilityFunction = pid_t (*)(pid_t);

class AudioPlatform {
public:
    virtual ~AudioPlatform() = default;

    virtual OSStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                      const void* qualifier, std::uint32_t& outSize) = 0;
    virtual OSStatus propertyData(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                  const void* qualifier, std::uint32_t& ioSize, void* outData) = 0;
    // The named function among the already loaded libraries, or null.
    virtual void* findSymbol(const char* name) = 0;
    // Bundle identifier of the running application with this pid; empty when
    // there is no such application or it has no identifier.
    virtual std::string runningApplicationBundleId(pid_t pid) = 0;
    virtual std::string stringText(StringRef ref) = 0;
    virtual void releaseString(StringRef ref) = 0;

    // The responsibility function, looked up once for this platform's life
    // (the system platform lives as long as the process).
    ResponsibilityFunction responsibilityFunction();

private:
    std::once_flag responsibilityOnce_;
    ResponsibilityFunction responsibility_ = nullptr;
};

// CoreAudio itself; lives for the whole process.
AudioPlatform& systemAudioPlatform();

// One holder per process object running input, in the platform's order.
// Throws ReadError("cannot read the audio process list").
std::vector<InputHolder> holders(AudioPlatform& platform);

} // namespace tarnlow::macos
