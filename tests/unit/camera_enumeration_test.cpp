#include "camera_enumeration.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "property_reads.hpp"

using namespace tarnlow;
using namespace tarnlow::macos;

namespace {

struct Device {
    OSStatus runningStatus = 0;
    std::uint32_t running = 1;
    OSStatus nameStatus = 0;
    std::optional<std::string> name; // null reference when absent
};

// Answers from a script and records every call in order: "size", "list",
// "running <id>", "name <id>", "text", "release".
class ScriptedCameras : public CameraPlatform {
public:
    OSStatus sizeStatus = 0;
    OSStatus listStatus = 0;
    std::optional<std::uint32_t> listSize; // default: 4 per device
    std::optional<std::uint32_t> listUsed; // default: what fits
    std::vector<AudioObjectID> devices;
    std::map<AudioObjectID, Device> script;
    std::vector<std::string> calls;
    int liveStrings = 0;

    OSStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                              const void* qualifier, std::uint32_t& outSize) override {
        expectPlainGlobalRead(address, qualifierSize, qualifier);
        calls.push_back("size");
        EXPECT_EQ(object, kSystemObject);
        EXPECT_EQ(address.selector, fourCharCode("dev#"));
        if (sizeStatus) return sizeStatus;
        outSize = listSize.value_or(std::uint32_t(devices.size() * 4));
        return 0;
    }

    OSStatus propertyData(AudioObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                          const void* qualifier, std::uint32_t dataSize, std::uint32_t& dataUsed, void* out) override {
        expectPlainGlobalRead(address, qualifierSize, qualifier);
        if (object == kSystemObject && address.selector == fourCharCode("dev#")) {
            calls.push_back("list");
            if (listStatus) return listStatus;
            const auto n = std::min<std::size_t>(devices.size(), dataSize / 4);
            if (n > 0) std::memcpy(out, devices.data(), n * 4);
            dataUsed = listUsed.value_or(std::uint32_t(n * 4));
            return 0;
        }
        const auto it = script.find(object);
        const Device device = it == script.end() ? Device{.runningStatus = -1, .nameStatus = -1} : it->second;
        if (address.selector == fourCharCode("gone")) {
            calls.push_back("running " + std::to_string(object));
            EXPECT_EQ(dataSize, 4u);
            if (device.runningStatus) return device.runningStatus;
            std::memcpy(out, &device.running, 4);
            dataUsed = 4;
            return 0;
        }
        if (address.selector == fourCharCode("lnam")) {
            calls.push_back("name " + std::to_string(object));
            EXPECT_EQ(dataSize, sizeof(StringRef));
            EXPECT_EQ(*static_cast<StringRef*>(out), nullptr);
            if (device.nameStatus) return device.nameStatus;
            StringRef ref = device.name ? new std::string(*device.name) : nullptr;
            if (ref) ++liveStrings;
            std::memcpy(out, &ref, sizeof ref);
            dataUsed = sizeof ref;
            return 0;
        }
        ADD_FAILURE() << "unexpected selector " << address.selector;
        return -1;
    }

    std::string stringText(StringRef ref) override {
        calls.push_back("text");
        return *static_cast<const std::string*>(ref);
    }

    void releaseString(StringRef ref) override {
        calls.push_back("release");
        delete static_cast<const std::string*>(ref);
        --liveStrings;
    }
};

InputHolder device(const std::string& name) { return {0, 0, name, name}; }

TEST(CameraEnumeration, RunningDevicesUnderTheirNamesInTheFixedOrder) {
    ScriptedCameras platform;
    platform.devices = {30, 31, 32, 33, 34, 35, 36};
    platform.script[30] = {.name = "FaceTime HD Camera"};
    platform.script[31] = {.running = 0, .name = "Idle Camera"};
    platform.script[32] = {.runningStatus = -1, .name = "Gone Camera"}; // unplugged since the list was read
    platform.script[33] = {.nameStatus = -1};                           // running, its name unreadable
    platform.script[34] = {.name = std::nullopt};                       // running, no name
    platform.script[35] = {.name = ""};                                 // running, an empty name
    platform.script[36] = {.name = "FaceTime HD Camera"};               // a second of the same name

    const auto holders = cameraHolders(platform);

    EXPECT_EQ(holders, (std::vector<InputHolder>{device("FaceTime HD Camera"), device("camera"), device("camera"),
                                                 device("camera"), device("FaceTime HD Camera")}));
    EXPECT_EQ(platform.calls,
              (std::vector<std::string>{"size",       "list",       "running 30", "name 30",    "text",
                                        "release",    "running 31", "running 32", "running 33", "name 33",
                                        "running 34", "name 34",    "running 35", "name 35",    "text",
                                        "release",    "running 36", "name 36",    "text",       "release"}));
    EXPECT_EQ(platform.liveStrings, 0);
    // Named as the audio holders are: sorted, once each, and no pid to leave out.
    EXPECT_EQ(inputBundleIds(holders, -1), (std::vector<std::string>{"FaceTime HD Camera", "camera"}));
    EXPECT_EQ(inputBundleIds(holders, 4242), inputBundleIds(holders, -1));
}

TEST(CameraEnumeration, ListFailuresAreReadErrors) {
    for (bool sizeFails : {true, false}) {
        ScriptedCameras platform;
        platform.devices = {30};
        platform.script[30] = {.name = "Camera"};
        (sizeFails ? platform.sizeStatus : platform.listStatus) = 0x77686f3f;
        try {
            cameraHolders(platform);
            ADD_FAILURE() << "no ReadError";
        } catch (const ReadError& error) {
            EXPECT_EQ(error.message, "cannot read the camera process list");
        }
        EXPECT_EQ(platform.calls.size(), sizeFails ? 1u : 2u); // nothing read past the failure
    }
}

TEST(CameraEnumeration, OnlyTheEntriesTheListReadFilled) {
    struct Case {
        std::optional<std::uint32_t> size, used;
        std::vector<std::string> visited; // devices whose running flag is read
    };
    for (const auto& c : std::vector<Case>{
             {0, std::nullopt, {}},
             {3, std::nullopt, {}},                                       // below one entry
             {9, std::nullopt, {"running 1", "running 2"}},               // rounded down
             {std::nullopt, 4, {"running 1"}},                            // the list shrank between the two reads
             {std::nullopt, 99, {"running 1", "running 2", "running 3"}}, // more used than asked: the size holds
         }) {
        ScriptedCameras platform;
        platform.devices = {1, 2, 3};
        for (AudioObjectID id : platform.devices) platform.script[id] = {.running = 0};
        platform.listSize = c.size;
        platform.listUsed = c.used;
        EXPECT_TRUE(cameraHolders(platform).empty());
        const std::vector<std::string> visited(platform.calls.begin() + 2, platform.calls.end());
        EXPECT_EQ(visited, c.visited);
    }
}

// A library with CoreMediaIO's two calls, loaded as the system's is.
class StringsFreed final : public LoadedCameraPlatform {
public:
    using LoadedCameraPlatform::LoadedCameraPlatform;
    std::string stringText(StringRef ref) override { return static_cast<const char*>(ref); }
    void releaseString(StringRef ref) override { std::free(const_cast<void*>(ref)); }
};

TEST(CameraLibrary, TheLoadedCallsAreTheLibrarys) {
    const auto calls = loadMediaIo(TARNLOW_FAKE_MEDIA_IO);
    ASSERT_TRUE(calls);
    StringsFreed platform(*calls);
    EXPECT_EQ(cameraHolders(platform), std::vector<InputHolder>{device("Fake Camera")});
}

TEST(CameraLibrary, NoLibraryOrNoCallsIsNothing) {
    EXPECT_FALSE(loadMediaIo("/nonexistent/CoreMediaIO"));
#ifdef __APPLE__
    EXPECT_FALSE(loadMediaIo("/usr/lib/libSystem.B.dylib"));
#else
    EXPECT_FALSE(loadMediaIo("libc.so.6"));
#endif
}

} // namespace
