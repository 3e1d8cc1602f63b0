// CoreMediaIO for the core: loaded at the first look at the cameras (the tool
// looks only when asked to, with --camera), its two property calls passed
// straight through. The SDK's headers and link stubs are not needed: the
// library is opened at run time, and the selectors are the enumeration's
// four-character codes.

#include <tarnlow/camera_processes.hpp>

#include "camera_enumeration.hpp"

namespace tarnlow::macos {

namespace {

// Device names are CFStrings, read and released as the audio platform's are.
class SystemCameraPlatform final : public LoadedCameraPlatform {
public:
    using LoadedCameraPlatform::LoadedCameraPlatform;

    std::string stringText(StringRef ref) override { return systemAudioPlatform().stringText(ref); }
    void releaseString(StringRef ref) override { systemAudioPlatform().releaseString(ref); }
};

} // namespace

} // namespace tarnlow::macos

namespace tarnlow {

std::vector<InputHolder> CameraProcesses::holders() {
    // Loaded once, at the first call, and kept: the process ends by exit().
    static macos::CameraPlatform* const platform = []() -> macos::CameraPlatform* {
        auto calls = macos::loadMediaIo(macos::kMediaIoLibrary);
        return calls ? new macos::SystemCameraPlatform(*calls) : nullptr;
    }();
    if (!platform) throw ReadError(macos::kCameraListError);
    return macos::cameraHolders(*platform);
}

} // namespace tarnlow
