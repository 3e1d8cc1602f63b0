#include "kernel_capture.hpp"

#include "alsa_fixture.hpp"
#include "fake_process_facts.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnlow::os;
using namespace tarnlow::os::alsa;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

namespace {

// A kernel in miniature: /proc/asound and /dev/snd under one directory, and
// what it says of processes.
struct Kernel {
    TempDir root;
    KernelPaths paths{root.path() / "asound", root.path() / "snd"};
    fakes::FakeFacts facts;

    Kernel() {
        write(paths.asound / "cards", " 0 [Loopback       ]: Loopback - Loopback\n                      Loopback 1\n");
        write(paths.asound / "card0/id", "Loopback\n");
        for (const char* sub : {"sub0", "sub1"}) write(paths.asound / "card0/pcm1c" / sub / "status", "closed\n");
        write(paths.dev / "pcmC0D1c", "");
    }
    void status(const char* sub, const std::string& text) {
        write(paths.asound / "card0/pcm1c" / sub / "status", text);
    }
    // A process pid whose thread thread is alive.
    void thread(pid_t pid, pid_t thread) { facts.threadGroups[thread] = pid; }
    // A process that has the capture device open.
    void holder(pid_t pid) {
        auto& holders = facts.devices[(paths.dev / "pcmC0D1c").string()];
        holders.insert(std::lower_bound(holders.begin(), holders.end(), pid), pid);
    }
};

std::string running(pid_t owner) { return "state: RUNNING\nowner_pid   : " + std::to_string(owner) + "\n"; }

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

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
        const auto open = openCapture(readCaptureSubstreams(kernel.paths.asound), kernel.paths, kernel.facts, c.server);
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].card, 0);
        EXPECT_EQ(open[0].device, 1);
        EXPECT_EQ(open[0].subdevice, 1);
        EXPECT_EQ(open[0].cardId, "Loopback");
        EXPECT_EQ(open[0].processes, c.expected);
    }
}

// The server's own device is left to the picture; everyone else captures, each device apart;
// a device nobody can be named for is reported under its own name, once.
TEST(KernelCapture, AddedToThePicture) {
    CapturePicture picture;
    picture.server = 100;
    picture.capturing.push_back({StreamOwner::Kind::Process, 200, 7, std::nullopt, "pw-record"});
    const std::vector<KernelCapture> kernel = {
        {0, 0, 0, "PCH", {100}}, {0, 1, 0, "Loopback", {300, 301}}, {0, 1, 1, "Loopback", {300}}, {1, 0, 0, "USB", {}},
        {1, 0, 1, "USB", {}},
    };
    const auto unnamed = addKernelCapture(picture, kernel);
    EXPECT_EQ(unnamed, std::vector<std::string>{"hw:USB,0"});
    ASSERT_EQ(picture.capturing.size(), 4u);
    EXPECT_EQ(picture.capturing[0].pid, 200);
    std::set<std::uint64_t> clients;
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(picture.capturing[i].kind, StreamOwner::Kind::Process);
        EXPECT_NE(picture.capturing[i].client, 7u);
        clients.insert(picture.capturing[i].client);
    }
    EXPECT_EQ(picture.capturing[1].pid, 300);
    EXPECT_EQ(picture.capturing[2].pid, 301);
    EXPECT_EQ(picture.capturing[3].pid, 300);
    EXPECT_EQ(clients.size(), 2u); // one per substream

    CapturePicture alone; // no server: even a server's process is an application
    addKernelCapture(alone, {{0, 0, 0, "PCH", {100}}});
    ASSERT_EQ(alone.capturing.size(), 1u);
    EXPECT_EQ(alone.capturing[0].pid, 100);
}

// /proc/asound is read at the first look, then again only after the device watch told of an
// open or a close, or at the slow look; its version moves only when what it shows does.
TEST(KernelCapture, ViewReadsWhenTold) {
    Kernel kernel;
    kernel.thread(300, 300);
    KernelCaptureView view(kernel.facts, kernel.paths);
    ASSERT_GE(view.fd(), 0);
    auto now = KernelCaptureView::Clock::now();
    ASSERT_TRUE(view.read(now).has_value());
    EXPECT_TRUE(view.read(now)->empty());
    const auto first = view.version();

    kernel.status("sub0", running(300)); // no open seen yet
    EXPECT_TRUE(view.read(now + std::chrono::seconds(1))->empty());
    EXPECT_EQ(view.version(), first);

    const int fd = ::open((kernel.paths.dev / "pcmC0D1c").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readable(view.fd()));
    EXPECT_TRUE(view.drain());
    ASSERT_EQ(view.read(now + std::chrono::seconds(2))->size(), 1u);
    EXPECT_EQ(view.read(now + std::chrono::seconds(2))->front().processes, std::vector<pid_t>{300});
    const auto opened = view.version();
    EXPECT_NE(opened, first);

    ::close(fd);
    ASSERT_TRUE(readable(view.fd()));
    EXPECT_TRUE(view.drain());
    EXPECT_EQ(view.read(now + std::chrono::seconds(3))->size(), 1u); // the status says open still
    EXPECT_EQ(view.version(), opened);

    kernel.status("sub0", "closed\n"); // closed where the watch cannot see it
    EXPECT_EQ(view.read(now + std::chrono::seconds(4))->size(), 1u);
    EXPECT_TRUE(view.read(now + std::chrono::seconds(3) + KernelCaptureView::kSlowLook)->empty());
    EXPECT_NE(view.version(), opened);
}

TEST(KernelCapture, NoAlsa) {
    TempDir root;
    fakes::FakeFacts facts;
    KernelCaptureView view(facts, {root.path() / "asound", root.path() / "snd"});
    EXPECT_FALSE(view.read(KernelCaptureView::Clock::now()).has_value());
}
