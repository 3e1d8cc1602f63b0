// What the Linux layer reads from /proc and cgroups.

#include <gtest/gtest.h>

#include <sys/types.h>

#include "alsa_fixture.hpp"
#include "procfs.hpp"

using namespace tarnlow::os;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

namespace {

// The unified hierarchy's line, the one starting with "0::", wins wherever it stands: in the
// second case it comes last and gives "/" although the name=systemd line has a longer path. Only
// without it does the name=systemd line count. A controller's own line, such as pids, never gives
// a path, so a text with nothing else yields nullopt, as empty or malformed text does.
TEST(Procfs, CgroupPath) {
    struct Case {
        const char* text;
        std::optional<std::string> path;
    };
    for (const auto& c : std::vector<Case>{
             {"0::/user.slice/app-x-1.scope\n", "/user.slice/app-x-1.scope"},
             {"12:pids:/a\n1:name=systemd:/user.slice/b.scope\n0::/\n", "/"},
             {"12:pids:/a\n1:name=systemd:/user.slice/b.scope\n", "/user.slice/b.scope"},
             {"12:pids:/a\n", std::nullopt},
             {"", std::nullopt},
             {"garbage", std::nullopt},
         })
        EXPECT_EQ(parseCgroupPath(c.text), c.path) << c.text;
}

TEST(Procfs, XdgApplicationId) {
    struct Case {
        const char* path;
        std::optional<std::string> id;
    };
    const std::string prefix = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
    for (const auto& c : std::vector<Case>{
             {"/app-gnome-org.gnome.Terminal-1234.scope", "org.gnome.Terminal"},
             {"/app-org.kde.konsole-1234.scope", "org.kde.konsole"},
             {"/app-flatpak-org.mozilla.firefox-12.scope", "org.mozilla.firefox"},
             {"/app-org.kde.konsole@a1b2.service", "org.kde.konsole"},
             {"/app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify-2121.scope", "org.gnome.Evolution-alarm-notify"},
             {"/app-gnome-org.gnome.Nautilus.service", "org.gnome.Nautilus"},
             {"/snap.firefox.firefox-5f5e1b2c-0000-4e5f-9a1c-000000000000.scope", "firefox"},
             {"/app-test-org.example.Rec-42.scope", "org.example.Rec"},
             {"/app-test-bad\\xff\\x22-42.scope", "bad\xff\""},
             {"/app-x-\\x4-1.scope", "\\x4"},                     // a broken escape stays as it is
             {"/app-org.example.A-1.scope/sub", "org.example.A"}, // innermost unit that names one
             {"/user.slice/user-1000.slice/session-2.scope", std::nullopt},
             {"/app.slice/app-a-b-c-d-e.scope", std::nullopt}, // too many fields
             {"/app-.scope", std::nullopt},
             {"/snap..scope", std::nullopt},
             {"/", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(xdgApplicationId(c.path), c.id) << c.path;
        // The path's own leading slash is skipped because the prefix already ends in one. The
        // empty path has no character to skip: adding 1 there would step past its terminator.
        EXPECT_EQ(xdgApplicationId(prefix + (c.path[0] ? c.path + 1 : "")), c.id) << c.path;
    }
}

TEST(Procfs, ParentPidAndExecutableName) {
    EXPECT_EQ(parseParentPid("Name:\tx\nPid:\t9\nPPid:\t42\n"), 42);
    // Zero is a valid answer, the parent of a process that has none in its namespace, and must
    // stay distinct from nullopt.
    EXPECT_EQ(parseParentPid("PPid:\t0\n"), 0);
    EXPECT_EQ(parseParentPid("PPid:\t-3\n"), std::nullopt);
    // The whole field has to be a number: reading just the leading 4 would name an unrelated
    // process.
    EXPECT_EQ(parseParentPid("PPid:\t4x\n"), std::nullopt);
    EXPECT_EQ(parseParentPid("Pid:\t9\n"), std::nullopt);
    EXPECT_EQ(executableName("/usr/bin/pw-cat"), "pw-cat");
    // Linux appends " (deleted)" to the exe link once the file has been unlinked, as an upgrade
    // does under a running program.
    EXPECT_EQ(executableName("/usr/lib/chromium/chromium (deleted)"), "chromium");
    EXPECT_EQ(executableName("plain"), "plain");
    // Reads the real /proc, unlike the parser checks above.
    EXPECT_EQ(parentPidOf(getpid()), getppid());
    EXPECT_EQ(parentPidOf(-1), std::nullopt);
}

// owner_pid names the opening thread: its process is the thread group, and a thread that has
// ended names nobody.
TEST(Procfs, ThreadGroup) {
    TempDir proc;
    write(proc.path() / "500/status",
          "Name:\tpython3\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t500\nNgid:\t0\nPid:\t500\n");
    // A thread's status has its own id in Pid and the process's in Tgid, so 512 must resolve to
    // 500. For the main thread above both are equal.
    write(proc.path() / "512/status", "Name:\tpython3\nTgid:\t500\nPid:\t512\n");
    write(proc.path() / "600/status", "Name:\tx\nTgid:\tgarbage\n");
    EXPECT_EQ(threadGroupOf(500, proc.path()), 500);
    EXPECT_EQ(threadGroupOf(512, proc.path()), 500);
    // No directory exists for 513, which is how an ended thread looks.
    EXPECT_EQ(threadGroupOf(513, proc.path()), std::nullopt);
    EXPECT_EQ(threadGroupOf(600, proc.path()), std::nullopt);
    EXPECT_EQ(threadGroupOf(0, proc.path()), std::nullopt);
    EXPECT_EQ(parseThreadGroup("Pid:\t3\n"), std::nullopt);
}

} // namespace
