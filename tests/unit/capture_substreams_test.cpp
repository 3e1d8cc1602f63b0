#include "capture_device_watch.hpp"
#include "capture_substreams.hpp"

#include "alsa_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tarnlow::os::alsa;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

namespace {

const std::string kRunning =
    "state: RUNNING\nowner_pid   : 4242\ntrigger_time: 12.5\ntstamp      : 0.0\ndelay       : 0\n"
    "avail       : 0\navail_max   : 1024\n-----\nhw_ptr      : 96\nappl_ptr    : 96\n";

} // namespace

TEST(SubstreamStatus, KernelTextAndGarbage) {
    struct Case {
        const char* what;
        std::string text;
        bool open;
        std::string state;
        std::optional<pid_t> owner;
    };
    const std::vector<Case> cases = {
        {"closed", "closed\n", false, "", std::nullopt},
        {"running", kRunning, true, "RUNNING", 4242},
        {"prepared", "state: PREPARED\nowner_pid   : 17\n", true, "PREPARED", 17},
        {"opener in another pid namespace", "state: RUNNING\nowner_pid   : 0\n", true, "RUNNING", std::nullopt},
        {"status error", "error -19\n", true, "", std::nullopt},
        {"empty (unreadable)", "", true, "", std::nullopt},
        {"garbage owner", "state: XRUN\nowner_pid: 12abc\n", true, "XRUN", std::nullopt},
        {"negative owner", "state: RUNNING\nowner_pid: -5\n", true, "RUNNING", std::nullopt},
        {"huge owner", "state: RUNNING\nowner_pid: 99999999999999999999\n", true, "RUNNING", std::nullopt},
        {"no newline at the end", "state: DRAINING\nowner_pid : 9", true, "DRAINING", 9},
        {"binary state bounded", "state: \x01\xff" + std::string(500, 'A') + "\n", true, "??" + std::string(78, 'A'),
         std::nullopt},
        {"first of repeated keys", "state: PAUSED\nowner_pid: 3\nstate: RUNNING\nowner_pid: 4\n", true, "PAUSED", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto status = parseSubstreamStatus(c.text);
        EXPECT_EQ(status.open, c.open);
        EXPECT_EQ(counts(status), c.open);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.owner, c.owner);
    }
}

TEST(SubstreamStatus, CardsFile) {
    const auto cards = parseCards(" 0 [Loopback       ]: Loopback - Loopback\n"
                                  "                      Loopback 1\n"
                                  " 1 [Dummy          ]: Dummy - Dummy\n"
                                  "                      Dummy 1\n"
                                  "10 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
                                  "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
                                  "garbage ]: [ line\n"
                                  "-1 [Bad]: x - y\n");
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards.at(0).id, "Loopback");
    EXPECT_EQ(cards.at(0).driver, "Loopback");
    EXPECT_EQ(cards.at(1).name, "Dummy");
    EXPECT_EQ(cards.at(10).id, "PCH");
    EXPECT_EQ(cards.at(10).driver, "HDA-Intel");
    EXPECT_EQ(cards.at(10).name, "HDA Intel PCH");
}

// Fixture trees shaped like /proc/asound: what is found, in order, and what is left out.
TEST(CaptureSubstreams, FixtureTrees) {
    struct Expected {
        int card, device, subdevice;
        bool open;
        std::optional<pid_t> owner;
        std::string id;
        std::string driver;
    };
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::vector<Expected> expected;
    };
    const std::string cards = " 0 [Loopback       ]: Loopback - Loopback\n                      Loopback 1\n";
    const std::vector<Case> cases = {
        {"no cards", {{"version", "Advanced Linux Sound Architecture Driver Version k6.1.\n"}}, {}},
        {"loopback: a running capture, a closed one, playback left out",
         {{"cards", cards},
          {"card0/id", "Loopback\n"},
          {"card0/pcm0p/sub0/status", kRunning},
          {"card0/pcm0c/sub0/status", "closed\n"},
          {"card0/pcm1c/sub0/status", kRunning},
          {"card0/pcm1c/sub1/status", "closed\n"},
          {"card0/pcm1c/info", "card: 0\n"}},
         {{0, 0, 0, false, std::nullopt, "Loopback", "Loopback"},
          {0, 1, 0, true, 4242, "Loopback", "Loopback"},
          {0, 1, 1, false, std::nullopt, "Loopback", "Loopback"}}},
        {"numeric order, not name order; names that only look alike left out",
         {{"card10/id", "PCH\n"},
          {"card10/pcm10c/sub0/status", "state: PREPARED\nowner_pid: 7\n"},
          {"card10/pcm2c/sub0/status", "closed\n"},
          {"card2/pcm0c/sub0/status", "closed\n"},
          {"card2/pcm0cx/sub0/status", kRunning},
          {"card2/pcmc/sub0/status", kRunning},
          {"cardx/pcm0c/sub0/status", kRunning},
          {"Loopback/pcm0c/sub0/status", kRunning}},
         {{2, 0, 0, false, std::nullopt, "", ""},
          {10, 2, 0, false, std::nullopt, "PCH", ""},
          {10, 10, 0, true, 7, "PCH", ""}}},
        {"a substream without a status file counts as open",
         {{"card0/pcm0c/sub0/info", "card: 0\n"}},
         {{0, 0, 0, true, std::nullopt, "", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        for (const auto& [path, text] : c.files) write(root.path() / path, text);
        EXPECT_TRUE(readable(root.path()));
        const auto found = readCaptureSubstreams(root.path());
        ASSERT_EQ(found.size(), c.expected.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(found[i].card, c.expected[i].card);
            EXPECT_EQ(found[i].device, c.expected[i].device);
            EXPECT_EQ(found[i].subdevice, c.expected[i].subdevice);
            EXPECT_EQ(counts(found[i].status), c.expected[i].open);
            EXPECT_EQ(found[i].status.owner, c.expected[i].owner);
            EXPECT_EQ(found[i].cardName.id, c.expected[i].id);
            EXPECT_EQ(found[i].cardName.driver, c.expected[i].driver);
        }
    }
}

// owner_pid names the opening thread: its process is the thread group, and a thread that has
// ended names nobody.
TEST(CaptureSubstreams, OwnerToProcess) {
    TempDir proc;
    write(proc.path() / "500/status",
          "Name:\tpython3\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t500\nNgid:\t0\nPid:\t500\n");
    write(proc.path() / "512/status", "Name:\tpython3\nTgid:\t500\nPid:\t512\n");
    write(proc.path() / "600/status", "Name:\tx\nTgid:\tgarbage\n");
    EXPECT_EQ(owningProcess(500, proc.path()), 500);
    EXPECT_EQ(owningProcess(512, proc.path()), 500);
    EXPECT_EQ(owningProcess(513, proc.path()), std::nullopt);
    EXPECT_EQ(owningProcess(600, proc.path()), std::nullopt);
    EXPECT_EQ(owningProcess(0, proc.path()), std::nullopt);
    EXPECT_EQ(parseThreadGroup("Pid:\t3\n"), std::nullopt);
}

TEST(CaptureSubstreams, MissingRoot) {
    TempDir root;
    EXPECT_FALSE(readable(root.path() / "absent"));
    EXPECT_TRUE(readCaptureSubstreams(root.path() / "absent").empty());
}

namespace {

// Whether fd becomes readable within a generous bound (the events are already queued
// when the call that makes them returns; this only keeps a broken watch from hanging).
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

void openAndClose(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

} // namespace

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
    ASSERT_TRUE(readable(watch.fd()));
    EXPECT_TRUE(watch.drain());

    write(snd / "controlC0", "");
    write(snd / "pcmC0D0p", "");
    EXPECT_FALSE(watch.drain());
    openAndClose(snd / "controlC0");
    openAndClose(snd / "pcmC0D0p");
    EXPECT_FALSE(watch.drain());

    write(snd / "pcmC0D0c", ""); // a card plugged in
    ASSERT_TRUE(readable(watch.fd()));
    EXPECT_TRUE(watch.drain());
    EXPECT_FALSE(watch.drain());

    openAndClose(snd / "pcmC0D0c");
    ASSERT_TRUE(readable(watch.fd()));
    EXPECT_TRUE(watch.drain());

    fs::remove(snd / "pcmC0D0c"); // and removed
    ASSERT_TRUE(readable(watch.fd()));
    EXPECT_TRUE(watch.drain());
    openAndClose(snd / "pcmC0D0p");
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
    openAndClose(snd / "pcmC1D2c");
    ASSERT_TRUE(readable(watch.fd()));
    EXPECT_TRUE(watch.drain());

    fs::remove_all(snd);
    ASSERT_TRUE(readable(watch.fd()));
    EXPECT_TRUE(watch.drain());
    write(snd / "pcmC1D2c", "");
    ASSERT_TRUE(readable(watch.fd()));
    EXPECT_TRUE(watch.drain());
    openAndClose(snd / "pcmC1D2c");
    ASSERT_TRUE(readable(watch.fd()));
    EXPECT_TRUE(watch.drain());
}
