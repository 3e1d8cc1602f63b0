#pragma once

// The cameras in use, from CoreMediaIO's devices, in plain C++ against
// CameraPlatform, as the audio enumeration is against AudioPlatform: exactly
// the calls made, shaped like CoreMediaIO's own, so that the unit tests (which
// build on every system) can stand in for it. CoreMediaIO tells only that a
// device runs somewhere, never for which process: a running camera is reported
// under its device's name. No Apple header here.

#include <optional>
#include <string>
#include <vector>

#include <tarnlow/input_holder.hpp>

#include "core_audio_enumeration.hpp"

namespace tarnlow::macos {

constexpr const char* kCameraListError = "cannot read the camera process list";
// A running device whose name cannot be read.
constexpr const char* kUnnamedCamera = "camera";

// CoreMediaIO's selectors; its system object, scope and element are CoreAudio's
// (kSystemObject, kScopeGlobal, kElementMain).
constexpr std::uint32_t kCameraDevices = fourCharCode("dev#");          // array of device ids
constexpr std::uint32_t kCameraRunningSomewhere = fourCharCode("gone"); // unsigned 32-bit flag
constexpr std::uint32_t kCameraName = fourCharCode("lnam");             // a string reference, the reader's

class CameraPlatform {
public:
    virtual ~CameraPlatform() = default;

    virtual OSStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                      const void* qualifier, std::uint32_t& outSize) = 0;
    // Reads at most dataSize bytes into outData; dataUsed is what was written.
    virtual OSStatus propertyData(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                  const void* qualifier, std::uint32_t dataSize, std::uint32_t& dataUsed,
                                  void* outData) = 0;
    virtual std::string stringText(StringRef ref) = 0;
    virtual void releaseString(StringRef ref) = 0;
};

// One holder per device running somewhere, in the platform's order: pid 0, and
// the device's name as both ids. Throws ReadError(kCameraListError) when the
// device list cannot be read.
std::vector<InputHolder> cameraHolders(CameraPlatform& platform);

// CoreMediaIO's two property calls, as a library exports them.
struct MediaIoCalls {
    using SizeCall = OSStatus (*)(AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                                  const void* qualifier, std::uint32_t* outSize);
    using DataCall = OSStatus (*)(AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                                  const void* qualifier, std::uint32_t dataSize, std::uint32_t* dataUsed,
                                  void* outData);
    SizeCall size = nullptr;
    DataCall data = nullptr;
};

// The path of the system's CoreMediaIO, loaded at the first look at the cameras.
constexpr const char* kMediaIoLibrary = "/System/Library/Frameworks/CoreMediaIO.framework/CoreMediaIO";

// CMIOObjectGetPropertyDataSize and CMIOObjectGetPropertyData of the library at
// path, which stays loaded; nothing when it cannot be loaded or lacks either.
std::optional<MediaIoCalls> loadMediaIo(const char* path);

// A CameraPlatform whose property calls are the loaded ones; the string
// references are the system's to read and release.
class LoadedCameraPlatform : public CameraPlatform {
public:
    explicit LoadedCameraPlatform(MediaIoCalls calls) : calls_(calls) {}

    OSStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                              const void* qualifier, std::uint32_t& outSize) override {
        return calls_.size(object, &address, qualifierSize, qualifier, &outSize);
    }
    OSStatus propertyData(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                          const void* qualifier, std::uint32_t dataSize, std::uint32_t& dataUsed,
                          void* outData) override {
        return calls_.data(object, &address, qualifierSize, qualifier, dataSize, &dataUsed, outData);
    }

private:
    MediaIoCalls calls_;
};

} // namespace tarnlow::macos
