// What the kernel shows of sandboxes: the app id a sandbox's /.flatpak-info
// names, read only where no process can hold the read back, and the pids a
// process has in nested pid namespaces.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "alsa_fixture.hpp"
#include "procfs.hpp"
#include "sandboxes.hpp"

using namespace tarnlow::os;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

namespace {

// Five functions are checked, from plain text up to lookups in a proc directory. The three parsers
// get their text directly; processesWithInnerPid and sandboxAppIdOf get a fixture tree in a
// temporary directory, so that no real sandbox is needed. For the app id, Root makes a directory
// on a chosen real file system and processAt links it as the root of process 4242, beside a copy
// of this process's own mount table. Those tests need a tmpfs at /dev/shm and are skipped without
// one.
constexpr const char* kFlatpakInfo = R"([Application]
name=org.example.Meeting
runtime=runtime/org.freedesktop.Platform/x86_64/23.08

[Instance]
instance-id=1234567
app-path=/var/lib/flatpak/app/org.example.Meeting/x86_64/stable/0123/files
flatpak-version=1.14.10

[Context]
shared=network;ipc;
sockets=pulseaudio;
)";

// The parser has to follow the current group and match the whole key. In the case of the group
// that comes again, name=x belongs to [Context] and is passed over, then the reopened
// [Application] gives org.c. As the last of a repeated key wins, reading cannot stop at the first
// match.
TEST(Sandboxes, FlatpakAppId) {
    struct Case {
        const char* what;
        std::string text;
        // An empty name gives nullopt as well, not an empty string.
        std::optional<std::string> id;
    };
    for (const auto& c : std::vector<Case>{
             {"as Flatpak writes it", kFlatpakInfo, "org.example.Meeting"},
             {"blanks around key and value, CRLF", "[Application]\r\n  name =  org.example.A \r\n", "org.example.A"},
             {"comments and blank lines", "# made by hand\n\n[Application]\n# name=no\nname=org.example.B\n",
              "org.example.B"},
             {"the last of a repeated key", "[Application]\nname=org.first\nname=org.second\n", "org.second"},
             {"a name in another group", "[Instance]\nname=org.example.Other\n", std::nullopt},
             {"the group again later", "[Application]\n[Context]\nname=x\n[Application]\nname=org.c\n", "org.c"},
             {"a translated name or a longer key", "[Application]\nname[de]=org.de\nnames=org.s\n", std::nullopt},
             {"an empty name", "[Application]\nname=\n", std::nullopt},
             {"no end of line", "[Application]\nname=org.example.D", "org.example.D"},
             {"a group that is not closed", "[Application\nname=org.example.E\n", std::nullopt},
             {"nothing", "", std::nullopt},
         })
        EXPECT_EQ(parseFlatpakAppId(c.text), c.id) << c.what;
}

// The pids keep the order of the line, outermost namespace first: 8124 out here, 2 inside. One bad
// entry voids the whole line, so "8124 x" gives nothing rather than {8124}, which would pass for a
// process outside any nested namespace.
TEST(Sandboxes, NamespacePids) {
    struct Case {
        const char* status;
        std::vector<pid_t> pids;
    };
    for (const auto& c : std::vector<Case>{
             {"Name:\tpacat\nPid:\t8124\nNSpid:\t8124\t2\nNSpgid:\t8120\t1\n", {8124, 2}},
             {"NSpid:\t9000\t77\t2\n", {9000, 77, 2}},
             {"NSpid:\t431\n", {431}},
             {"NSpid: 5 2 \n", {5, 2}},
             {"Pid:\t431\n", {}},
             {"NSpid:\t8124\tx\n", {}},
             {"NSpid:\t8124\t-2\n", {}},
             {"NSpid:\t\n", {}},
         })
        EXPECT_EQ(parseNamespacePids(c.status), c.pids) << c.status;
}

// The file system type is the first word after the lone dash. The optional fields before it vary
// in number, two for mount 23 and none for mount 24, so no fixed column would find it.
TEST(Sandboxes, MountFileSystem) {
    const std::string mounts = "22 1 0:21 / / rw,relatime shared:1 - tmpfs tmpfs rw\n"
                               "23 22 8:1 /usr /usr ro,relatime master:2 shared:3 - ext4 /dev/sda1 rw\n"
                               "24 22 0:41 / /home/u/x rw,nosuid - fuse.sshfs u@h:/ rw,user_id=1000\n"
                               "25 22 0:21 /bindfileAb3 /.flatpak-info ro - tmpfs tmpfs rw\n"
                               "26 22 0:50 / /broken rw\n";
    // 22 is also the parent id in the lines below; the mount's own id is the first field.
    EXPECT_EQ(mountFileSystem(mounts, 22), "tmpfs");
    EXPECT_EQ(mountFileSystem(mounts, 23), "ext4");
    EXPECT_EQ(mountFileSystem(mounts, 24), "fuse.sshfs");
    EXPECT_EQ(mountFileSystem(mounts, 25), "tmpfs");
    EXPECT_EQ(mountFileSystem(mounts, 26), std::nullopt); // no separator
    // The id must match as a whole: 2 is how every id here begins.
    EXPECT_EQ(mountFileSystem(mounts, 2), std::nullopt);
    EXPECT_EQ(mountFileSystem("", 22), std::nullopt);
}

TEST(Sandboxes, ProcessesWithAnInnerPid) {
    TempDir proc;
    const auto status = [&](pid_t pid, const std::string& nspid) {
        write(proc.path() / std::to_string(pid) / "status", "Name:\tx\nPid:\t" + std::to_string(pid) + "\n" + nspid);
    };
    status(2, "NSpid:\t2\n");             // this namespace's own pid 2
    status(8120, "NSpid:\t8120\t1\n");    // a sandbox's first process
    status(8124, "NSpid:\t8124\t2\n");    // its app
    status(8127, "NSpid:\t8127\t2\n");    // another sandbox's app
    status(8130, "NSpid:\t8130\t9\t2\n"); // a sandbox within a sandbox
    status(8131, "Pid:\t8131\n");         // a kernel without NSpid
    write(proc.path() / "self" / "status", "NSpid:\t1\t2\n");
    ProcTable table(proc.path()), none(proc.path() / "none");
    auto found = processesWithInnerPid(table, 2);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<pid_t>{8124, 8127, 8130}));
    EXPECT_EQ(processesWithInnerPid(table, 1), std::vector<pid_t>{8120});
    EXPECT_TRUE(processesWithInnerPid(table, 0).empty());
    EXPECT_TRUE(processesWithInnerPid(none, 2).empty());
}

// A failed statfs counts as no tmpfs, so a machine without /dev/shm skips the tests rather than
// failing them.
bool onTmpfs(const std::filesystem::path& path) {
    struct statfs fs {};
    return statfs(path.c_str(), &fs) == 0 && fs.f_type == 0x01021994; // TMPFS_MAGIC
}

// A process directory under a fixture /proc: its root a link to root, its
// mounts this process's own (the mounts its descriptors lie on).
std::filesystem::path processAt(const TempDir& proc, const std::filesystem::path& root) {
    // The tests pass this same pid to sandboxAppIdOf.
    const auto dir = proc.path() / "4242";
    std::filesystem::create_directories(dir);
    // Throws if the link is already there, so this can be called once for each TempDir.
    std::filesystem::create_directory_symlink(root, dir / "root");
    // The fixture's files lie on real mounts, whose ids an invented table would not hold.
    write(dir / "mountinfo", readProcFile("/proc/self/mountinfo").value_or(""));
    return dir;
}

// A sandbox's root: a fresh directory on a file system of the kind wanted.
struct Root {
    // Empty if the directory could not be made; the tests assert that it is not before they use
    // it.
    std::filesystem::path path;
    explicit Root(const std::filesystem::path& under) {
        std::string pattern = (under / "tarnlow-root-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so pattern holds the path
        // afterwards.
        path = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~Root() {
        std::error_code ignored;
        // The error code keeps a failed removal from throwing out of a destructor, which would end
        // the whole test program.
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

TEST(Sandboxes, AppIdReadOnlyAsAPlainFileOfTheSandboxsOwnFileSystem) {
    if (!onTmpfs("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
    struct Case {
        const char* what;
        // Puts the object to be tried into a fresh root.
        std::function<void(const std::filesystem::path&)> make;
        std::string id;
    };
    const auto info = [](const std::filesystem::path& root) { write(root / ".flatpak-info", kFlatpakInfo); };
    for (const auto& c : std::vector<Case>{
             {"a file", info, "org.example.Meeting"},
             {"none", [](const std::filesystem::path&) {}, ""},
             {"a link to a file",
              [&](const std::filesystem::path& root) {
                  // The target is a valid file in the same root, so only the link itself can be
                  // the reason for the empty answer.
                  write(root / "elsewhere", kFlatpakInfo);
                  std::filesystem::create_symlink(root / "elsewhere", root / ".flatpak-info");
              },
              ""},
             // Opened for reading, a pipe would wait for a writer.
             {"a pipe", [](const std::filesystem::path& root) { mkfifo((root / ".flatpak-info").c_str(), 0600); }, ""},
             {"a directory",
              [](const std::filesystem::path& root) { std::filesystem::create_directory(root / ".flatpak-info"); }, ""},
         }) {
        // Each case gets its own root, removed at the end of the round, so no case finds what
        // another left.
        Root root("/dev/shm");
        ASSERT_FALSE(root.path.empty());
        c.make(root.path);
        TempDir proc;
        processAt(proc, root.path);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(sandboxAppIdOf(4242, proc.path()), c.id) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;
    }
}

TEST(Sandboxes, AppIdNotReadFromAnotherFileSystem) {
    // Beside this test's program: wherever the build lies, seldom a tmpfs.
    const auto here = std::filesystem::canonical("/proc/self/exe").parent_path();
    // The first half needs a root off tmpfs, the second one on it.
    if (onTmpfs(here) || !onTmpfs("/dev/shm")) GTEST_SKIP() << "the build lies on a tmpfs, or /dev/shm is none";
    Root root(here);
    ASSERT_FALSE(root.path.empty());
    write(root.path / ".flatpak-info", kFlatpakInfo);
    TempDir proc;
    const auto dir = processAt(proc, root.path);
    // The file is plain and complete and the mounts are real: only the file system differs from
    // the case that succeeds.
    EXPECT_EQ(sandboxAppIdOf(4242, proc.path()), "");
    // Nor without the process's mounts.
    Root shm("/dev/shm");
    write(shm.path / ".flatpak-info", kFlatpakInfo);
    std::filesystem::remove(dir / "root");
    std::filesystem::create_directory_symlink(shm.path, dir / "root");
    // The same process directory gives the id once its root lies on tmpfs, so the empty answers
    // before and after this do not come from a broken fixture.
    EXPECT_EQ(sandboxAppIdOf(4242, proc.path()), "org.example.Meeting");
    std::filesystem::remove(dir / "mountinfo");
    EXPECT_EQ(sandboxAppIdOf(4242, proc.path()), "");
}

} // namespace
