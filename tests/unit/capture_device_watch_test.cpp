#include "capture_device_watch.hpp"

#include "alsa_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnlow::os::alsa;
using tarnlow::testing::openAndClose;
using tarnlow::testing::readableSoon;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

TEST(CaptureDeviceWatch, DeviceNames) {
    for (const char* name : {"pcmC0D0c", "pcmC12D3c", "pcmC0D10c"})
        EXPECT_TRUE(CaptureDeviceWatch::isCaptureDeviceName(name)) << name;
    for (const char* name :
         {"pcmC0D0p", "controlC0", "pcmCD0c", "pcmC0Dc", "pcmC0D0", "pcmCxD0c", "timer", "pcmC0D0cc"}) {
        EXPECT_FALSE(CaptureDeviceWatch::isCaptureDeviceName(name)) << name;
    }
}

// Opens and closes of capture devices are told, playback and control devices are not,
// devices that appear later are watched, and a directory that appears later is found.
TEST(CaptureDeviceWatch, OpensClosesAndHotplug) {
    TempDir dev;
    const fs::path snd = dev.path() / "snd";
    CaptureDeviceWatch watch(snd); // no directory yet: no sound card so far
    ASSERT_GE(watch.fd(), 0);
    EXPECT_FALSE(watch.drain());

    fs::create_directory(snd);
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());

    write(snd / "controlC0", "");
    write(snd / "pcmC0D0p", "");
    EXPECT_FALSE(watch.drain());
    ASSERT_TRUE(openAndClose(snd / "controlC0"));
    ASSERT_TRUE(openAndClose(snd / "pcmC0D0p"));
    EXPECT_FALSE(watch.drain());

    write(snd / "pcmC0D0c", ""); // a card plugged in
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    EXPECT_FALSE(watch.drain());

    ASSERT_TRUE(openAndClose(snd / "pcmC0D0c"));
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());

    fs::remove(snd / "pcmC0D0c"); // and removed
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    ASSERT_TRUE(openAndClose(snd / "pcmC0D0p"));
    EXPECT_FALSE(watch.drain());
}

// Devices already there when the watch starts are watched, and the directory going
// away and coming back is followed.
TEST(CaptureDeviceWatch, ExistingDevicesAndDirectoryReplaced) {
    TempDir dev;
    const fs::path snd = dev.path() / "snd";
    write(snd / "pcmC1D2c", "");
    CaptureDeviceWatch watch(snd);
    ASSERT_GE(watch.fd(), 0);
    ASSERT_TRUE(openAndClose(snd / "pcmC1D2c"));
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());

    fs::remove_all(snd);
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    write(snd / "pcmC1D2c", "");
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    ASSERT_TRUE(openAndClose(snd / "pcmC1D2c"));
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
}
