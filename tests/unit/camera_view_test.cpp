// The kernel's view of cameras against fixture trees: a /dev whose video nodes
// are plain files, asked through a stand-in for VIDIOC_QUERYCAP, and a /proc
// whose descriptors are symbolic links.

#include "camera_view.hpp"

#include "alsa_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnlow::os::video;
using tarnlow::testing::openAndClose;
using tarnlow::testing::readableSoon;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

namespace {

// What vivid's nodes say of themselves (device_caps), and others' kinds.
constexpr std::uint32_t kCapture = 0x05230005;        // video capture, overlay, streaming, read/write
constexpr std::uint32_t kOutput = 0x05220002;         // video output
constexpr std::uint32_t kMetaCapture = 0x05a30000;    // a camera's metadata
constexpr std::uint32_t kMetaOutput = 0x0d220000;     //
constexpr std::uint32_t kMplaneCapture = 0x04201000;  // multi-planar capture, streaming
constexpr std::uint32_t kMemoryToMemory = 0x04204000; // a codec: frames in, frames out

// A /dev and a /proc in miniature, and a stand-in for the question each node is asked,
// which opens the node as the real one does.
struct Kernel {
    TempDir root;
    fs::path dev = root.path() / "dev";
    fs::path proc = root.path() / "proc";
    std::map<std::string, std::optional<VideoCapabilities>> answers; // by node name; none: cannot be asked
    std::map<std::string, int> asked;

    Kernel() {
        fs::create_directories(dev);
        fs::create_directories(proc);
        write(dev / "tty0", "");
    }
    void node(const std::string& name, std::optional<std::uint32_t> caps, const std::string& card = "vivid") {
        answers[name] = caps ? std::optional(VideoCapabilities{*caps, card}) : std::nullopt;
        write(dev / name, "");
    }
    CapabilityQuery query() {
        return [this](const fs::path& path) {
            const std::string name = path.filename().string();
            ++asked[name];
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            return answers.count(name) ? answers.at(name) : std::nullopt;
        };
    }
    // A process holding node open as descriptor number.
    void holder(pid_t pid, const std::string& node, int number = 5) {
        fs::create_directories(proc / std::to_string(pid) / "fd");
        fs::create_symlink(dev / node, proc / std::to_string(pid) / "fd" / std::to_string(number));
        std::error_code exists;
        fs::create_symlink("/dev/null", proc / std::to_string(pid) / "fd/0", exists);
    }
};

} // namespace

TEST(VideoNodes, WhatIsACamera) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> caps;
        bool camera;
    };
    for (const auto& c : std::vector<Case>{
             {"video capture", kCapture, true},
             {"multi-planar capture", kMplaneCapture, true},
             {"capabilities that cannot be read", std::nullopt, true},
             {"video output", kOutput, false},
             {"a camera's metadata", kMetaCapture, false},
             {"metadata output", kMetaOutput, false},
             {"a memory-to-memory codec", kMemoryToMemory, false},
             {"nothing at all (no character device)", 0, false},
         }) {
        EXPECT_EQ(isCamera(c.caps ? std::optional(VideoCapabilities{*c.caps, ""}) : std::nullopt), c.camera) << c.what;
    }
    for (const char* name : {"video0", "video12", "video123456789"}) EXPECT_TRUE(isVideoNodeName(name)) << name;
    for (const char* name : {"video", "videox", "video0a", "vbi0", "v4l-touch0", "video1234567890", "media0"})
        EXPECT_FALSE(isVideoNodeName(name)) << name;
    EXPECT_EQ(printableCard("Integrated Camera: Integrated C"), "Integrated Camera: Integrated C");
    EXPECT_EQ(printableCard(std::string("Cam\x01\xc3\xa9  ", 8)), "Cam???");
}

// Each node is asked once, as it appears, without that being seen as an open; only a
// camera's opens and closes are told, and cameras that come and go.
TEST(VideoNodeWatch, AsksOnceAndTellsOnlyOfCameras) {
    Kernel kernel;
    kernel.node("video0", kCapture);
    kernel.node("video1", kOutput);
    VideoNodeWatch watch(kernel.dev, kernel.query());
    ASSERT_GE(watch.fd(), 0);
    EXPECT_FALSE(watch.drain()); // its own questions woke nobody
    ASSERT_EQ(watch.nodes().size(), 2u);
    EXPECT_TRUE(watch.nodes().at("video0").camera);
    EXPECT_FALSE(watch.nodes().at("video1").camera);

    ASSERT_TRUE(openAndClose(kernel.dev / "video1"));
    ASSERT_TRUE(openAndClose(kernel.dev / "tty0"));
    write(kernel.dev / "ttyS0", "");
    EXPECT_FALSE(watch.drain());

    const int fd = ::open((kernel.dev / "video0").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    EXPECT_EQ(watch.nodes().at("video0").opens, 1);
    ::close(fd);
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    EXPECT_EQ(watch.nodes().at("video0").opens, 0);

    kernel.node("video2", kMetaCapture); // not a camera: asked, not told
    EXPECT_FALSE(watch.drain());
    kernel.node("video3", kMplaneCapture);
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    EXPECT_FALSE(watch.drain());
    EXPECT_EQ(watch.nodes().at("video3").opens, 0);

    fs::remove(kernel.dev / "video3");
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    EXPECT_EQ(watch.nodes().count("video3"), 0u);
    fs::remove(kernel.dev / "video1");
    EXPECT_FALSE(watch.drain());
    EXPECT_FALSE(watch.rescan()); // nothing new: nothing asked again
    EXPECT_EQ(kernel.asked, (std::map<std::string, int>{{"video0", 1}, {"video1", 1}, {"video2", 1}, {"video3", 1}}));
}

// A node made anew under the same name is asked again; one that could not be asked is
// asked again once its owner or mode changes (the device manager opening it up).
TEST(VideoNodeWatch, NodesMadeAnew) {
    Kernel kernel;
    kernel.node("video0", kOutput);
    kernel.node("video1", std::nullopt);
    VideoNodeWatch watch(kernel.dev, kernel.query());
    EXPECT_TRUE(watch.nodes().at("video1").camera); // reported rather than hidden
    EXPECT_FALSE(watch.nodes().at("video0").camera);

    fs::remove(kernel.dev / "video0");
    kernel.node("video0", kCapture, "USB Camera"); // another device under the name
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    EXPECT_TRUE(watch.nodes().at("video0").camera);
    EXPECT_EQ(watch.nodes().at("video0").capabilities->card, "USB Camera");

    kernel.answers["video1"] = VideoCapabilities{kMetaCapture, "vivid"};
    fs::permissions(kernel.dev / "video1", fs::perms::owner_read | fs::perms::group_read);
    ASSERT_TRUE(readableSoon(watch.fd()));
    EXPECT_TRUE(watch.drain());
    EXPECT_FALSE(watch.nodes().at("video1").camera);
    fs::permissions(kernel.dev / "video1", fs::perms::owner_all);
    EXPECT_FALSE(watch.drain()); // known now: not asked again
    EXPECT_EQ(kernel.asked, (std::map<std::string, int>{{"video0", 2}, {"video1", 2}}));
}

// Every camera with its holders, the server's left out; a camera open by nobody that can
// be named is told as held; what is not a camera is never looked for.
TEST(KernelCameraView, CamerasAndHolders) {
    Kernel kernel;
    kernel.node("video0", kCapture, "vivid");
    kernel.node("video1", kOutput);
    kernel.node("video2", kCapture, "Integrated Camera");
    kernel.node("video10", std::nullopt);
    kernel.holder(300, "video0");
    kernel.holder(310, "video0", 7);
    kernel.holder(310, "video2", 8);
    kernel.holder(320, "video1");
    kernel.holder(400, "video2");
    std::vector<std::vector<std::string>> looks;
    auto walk = holdersByWalk(kernel.proc);
    tarnlow::os::Generation changes;
    KernelCameraView view(changes, kernel.dev, kernel.query(), [&](const std::vector<std::string>& nodes) {
        looks.push_back(nodes);
        return walk(nodes);
    });
    const auto now = KernelCameraView::Clock::now();
    const auto& cameras = view.read(now, {400});
    const std::string dev = kernel.dev.string();
    ASSERT_EQ(cameras.size(), 3u);
    EXPECT_EQ(cameras[0], (CameraDevice{dev + "/video0", "vivid", {300, 310}, false}));
    EXPECT_EQ(cameras[1], (CameraDevice{dev + "/video2", "Integrated Camera", {310}, false}));
    EXPECT_EQ(cameras[2], (CameraDevice{dev + "/video10", "", {}, false}));
    EXPECT_EQ(looks, (std::vector<std::vector<std::string>>{{dev + "/video0", dev + "/video2", dev + "/video10"}}));

    // Only the server holds it: not in use, and not unnamed either.
    EXPECT_FALSE(view.read(now, {300, 310, 400})[1].inUse());
    EXPECT_EQ(looks.size(), 1u); // nothing told: the holders were not read again

    // Opened by someone whose descriptors cannot be read: told once nobody is found at a
    // second look (an opener's descriptor shows only after its open is told).
    view.read(now, {400});
    const auto before = changes.value();
    const int fd = ::open((kernel.dev / "video10").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(readableSoon(view.fd()));
    auto t = now + std::chrono::seconds(1);
    EXPECT_FALSE(view.read(t, {400})[2].heldUnnamed);
    EXPECT_EQ(changes.value(), before);
    t += KernelCameraView::kUnnamedAfter;
    EXPECT_TRUE(view.read(t, {400})[2].heldUnnamed);
    EXPECT_EQ(unnamedUse(view.read(t, {400})[2]), "video:" + dev + "/video10");
    EXPECT_EQ(unnamedUse(view.read(t, {400})[1]), "video:Integrated Camera");
    EXPECT_NE(changes.value(), before);
    EXPECT_EQ(looks.size(), 3u);
    ::close(fd);
    ASSERT_TRUE(readableSoon(view.fd()));
    EXPECT_FALSE(view.read(t, {400})[2].heldUnnamed);

    // An opener found at the second look was never unnamed.
    const int again = ::open((kernel.dev / "video10").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(readableSoon(view.fd()));
    EXPECT_FALSE(view.read(t, {400})[2].inUse());
    kernel.holder(600, "video10");
    t += KernelCameraView::kUnnamedAfter;
    EXPECT_EQ(view.read(t, {400})[2], (CameraDevice{dev + "/video10", "", {600}, false}));
    ::close(again);
    fs::remove_all(kernel.proc / "600");
    ASSERT_TRUE(readableSoon(view.fd()));
    EXPECT_FALSE(view.read(t, {400})[2].inUse());

    // What the watch cannot see is found at the slow look.
    kernel.holder(500, "video10");
    EXPECT_TRUE(view.read(t + std::chrono::seconds(1), {400})[2].holders.empty());
    EXPECT_EQ(view.read(t + KernelCameraView::kSlowLook, {400})[2].holders, std::vector<pid_t>{500});
}

// No camera, no cost: the holders are never asked for, and a camera that appears is.
TEST(KernelCameraView, NoCamera) {
    Kernel kernel;
    kernel.node("video0", kMetaCapture);
    int looks = 0;
    tarnlow::os::Generation changes;
    KernelCameraView view(changes, kernel.dev, kernel.query(), [&](const std::vector<std::string>&) {
        ++looks;
        return std::map<std::string, std::vector<pid_t>>{};
    });
    auto now = KernelCameraView::Clock::now();
    EXPECT_TRUE(view.read(now).empty());
    EXPECT_TRUE(view.read(now + 2 * KernelCameraView::kSlowLook).empty());
    EXPECT_EQ(looks, 0);
    kernel.node("video1", kCapture);
    ASSERT_TRUE(readableSoon(view.fd()));
    EXPECT_TRUE(view.drain());
    EXPECT_EQ(view.read(now + 2 * KernelCameraView::kSlowLook).size(), 1u);
    EXPECT_EQ(looks, 1);
}
