#include "kernel_capture.hpp"

#include "alsa_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnlow::os;
using namespace tarnlow::os::alsa;
using tarnlow::testing::openAndClose;
using tarnlow::testing::readableSoon;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

namespace {

// A kernel in miniature: /proc/asound, /dev/snd and /proc under one directory.
struct Kernel {
    TempDir root;
    KernelPaths paths{root.path() / "asound", root.path() / "snd", root.path() / "proc"};

    Kernel() {
        write(paths.asound / "cards", " 0 [Loopback       ]: Loopback - Loopback\n                      Loopback 1\n");
        write(paths.asound / "card0/id", "Loopback\n");
        for (const char* sub : {"sub0", "sub1"}) write(paths.asound / "card0/pcm1c" / sub / "status", "closed\n");
        write(paths.dev / "pcmC0D1c", "");
        fs::create_directories(paths.proc);
    }
    void status(const char* sub, const std::string& text) {
        write(paths.asound / "card0/pcm1c" / sub / "status", text);
    }
    // A process pid whose thread thread is alive.
    void thread(pid_t pid, pid_t thread) {
        write(paths.proc / std::to_string(thread) / "status", "Tgid:\t" + std::to_string(pid) + "\n");
    }
    // A process that has the capture device open as descriptor 5.
    void holder(pid_t pid) {
        fs::create_directories(paths.proc / std::to_string(pid) / "fd");
        fs::create_symlink(paths.dev / "pcmC0D1c", paths.proc / std::to_string(pid) / "fd/5");
        fs::create_symlink("/dev/null", paths.proc / std::to_string(pid) / "fd/0");
    }
};

std::string running(pid_t owner) { return "state: RUNNING\nowner_pid   : " + std::to_string(owner) + "\n"; }

} // namespace

// Who holds an open substream: the opener's process and whoever has the device open; the sound
// server alone when it opened it; nobody when neither can be found.
TEST(KernelCapture, HoldersOfOpenSubstreams) {
    struct Case {
        const char* what;
        std::string status;
        std::vector<pid_t> threads; // pairs: process, thread
        std::vector<pid_t> holders;
        std::vector<pid_t> expected;
        pid_t server = 0;
    };
    const std::vector<Case> cases = {
        {"the opener is a process's main thread", running(300), {300, 300}, {}, {300}},
        {"the opener is another thread of it", "state: PREPARED\nowner_pid   : 301\n", {300, 301}, {}, {300}},
        {"others share the opener's descriptor", running(300), {300, 300}, {290, 300, 320}, {290, 300, 320}},
        {"the opener is the server: its device is the graph's", running(300), {300, 300}, {300, 320}, {300}, 300},
        {"the server runs, another process opened it", running(310), {310, 310}, {320}, {310, 320}, 300},
        {"the opener's thread has ended; its descriptor lives on", running(301), {}, {300, 310}, {300, 310}},
        {"the opener is in another pid namespace", "state: RUNNING\nowner_pid   : 0\n", {}, {}, {}},
        {"unreadable status: open, and nobody to name", "", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Kernel kernel;
        kernel.status("sub1", c.status);
        for (std::size_t i = 0; i + 1 < c.threads.size(); i += 2) kernel.thread(c.threads[i], c.threads[i + 1]);
        for (pid_t pid : c.holders) kernel.holder(pid);
        const auto open = openCapture(readCaptureSubstreams(kernel.paths.asound), kernel.paths, c.server);
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].card, 0);
        EXPECT_EQ(open[0].device, 1);
        EXPECT_EQ(open[0].subdevice, 1);
        EXPECT_EQ(open[0].cardId, "Loopback");
        EXPECT_EQ(open[0].processes, c.expected);
    }
}

// Each open substream is a device held, under the name it is reported by when
// nobody can be named for it; who is left out (the server's own process) is
// the ledger's to decide.
TEST(KernelCapture, HeldDevicesByTheNamesTheyAreReportedBy) {
    const std::vector<KernelCapture> kernel = {
        {0, 0, 0, "PCH", {100}}, {0, 1, 1, "Loopback", {300, 301}}, {1, 0, 1, "USB", {}}};
    EXPECT_EQ(deviceHoldings(kernel), (std::vector<DeviceHolding>{{Medium::Audio, "hw:PCH,0", {100}},
                                                                  {Medium::Audio, "hw:Loopback,1", {300, 301}},
                                                                  {Medium::Audio, "hw:USB,0", {}}}));
}

// /proc/asound is read at the first look, then again only after the device watch told of an
// open or a close, or at the slow look; it tells of a change only when what it shows changes.
TEST(KernelCapture, ViewReadsWhenTold) {
    Kernel kernel;
    kernel.thread(300, 300);
    Generation changes;
    KernelCaptureView view(changes, kernel.paths);
    ASSERT_GE(view.fd(), 0);
    auto now = KernelCaptureView::Clock::now();
    ASSERT_TRUE(view.read(now).has_value());
    EXPECT_TRUE(view.read(now)->empty());
    const auto first = changes.value();

    kernel.status("sub0", running(300)); // no open seen yet
    EXPECT_TRUE(view.read(now + std::chrono::seconds(1))->empty());
    EXPECT_EQ(changes.value(), first);

    const int fd = ::open((kernel.paths.dev / "pcmC0D1c").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readableSoon(view.fd()));
    EXPECT_TRUE(view.drain());
    ASSERT_EQ(view.read(now + std::chrono::seconds(2))->size(), 1u);
    EXPECT_EQ(view.read(now + std::chrono::seconds(2))->front().processes, std::vector<pid_t>{300});
    const auto opened = changes.value();
    EXPECT_NE(opened, first);

    ::close(fd);
    ASSERT_TRUE(readableSoon(view.fd()));
    EXPECT_TRUE(view.drain());
    EXPECT_EQ(view.read(now + std::chrono::seconds(3))->size(), 1u); // the status says open still
    EXPECT_EQ(changes.value(), opened);

    kernel.status("sub0", "closed\n"); // closed where the watch cannot see it
    EXPECT_EQ(view.read(now + std::chrono::seconds(4))->size(), 1u);
    EXPECT_TRUE(view.read(now + std::chrono::seconds(3) + KernelCaptureView::kSlowLook)->empty());
    EXPECT_NE(changes.value(), opened);
}

TEST(KernelCapture, NoAlsa) {
    TempDir root;
    Generation changes;
    KernelCaptureView view(changes, {root.path() / "asound", root.path() / "snd", root.path() / "proc"});
    EXPECT_FALSE(view.read(KernelCaptureView::Clock::now()).has_value());
}
