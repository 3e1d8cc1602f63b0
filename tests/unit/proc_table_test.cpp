// The one walk over /proc: every process, each one's descriptors and status
// read once while a table lives, and who holds a device open, on a /proc in
// miniature; a process's children, start time and CPU time.

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "alsa_fixture.hpp"
#include "proc_table.hpp"
#include "process_facts.hpp"
#include "procfs.hpp"

using namespace tarnlow::os;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

namespace {

namespace fs = std::filesystem;

// A /proc in miniature: processes with descriptors that read as links do.
struct Proc {
    TempDir root;
    void descriptor(pid_t pid, int number, const std::string& target) {
        fs::create_directories(root.path() / std::to_string(pid) / "fd");
        fs::create_symlink(target, root.path() / std::to_string(pid) / "fd" / std::to_string(number));
    }
};

TEST(ProcTable, EveryProcessAndWhatEachHoldsReadOnce) {
    Proc proc;
    proc.descriptor(100, 3, "socket:[123]");
    proc.descriptor(100, 5, "/dev/snd/pcmC0D1c");
    proc.descriptor(100, 6, "pipe:[77]");
    proc.descriptor(200, 4, "/dev/snd/pcmC0D1c");
    proc.descriptor(200, 7, "/dev/video0");
    fs::create_directories(proc.root.path() / "300"); // its descriptors kept from us
    fs::create_directories(proc.root.path() / "self");
    write(proc.root.path() / "200" / "status", "Name:\tx\nPPid:\t100\n");

    ProcTable table(proc.root.path());
    ASSERT_TRUE(table.processes());
    auto pids = *table.processes();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<pid_t>{100, 200, 300}));
    ASSERT_TRUE(table.descriptors(100));
    EXPECT_EQ(table.descriptors(100)->sockets(), std::vector<ino_t>{123});
    ASSERT_EQ(table.descriptors(100)->files(), 1u) << "no pipe";
    EXPECT_EQ((*table.descriptors(100)->begin()).number, 5);
    EXPECT_EQ((*table.descriptors(100)->begin()).target, "/dev/snd/pcmC0D1c");
    EXPECT_EQ(socketInodeOf("socket:[42]"), 42u);
    EXPECT_EQ(socketInodeOf("socket:[42"), std::nullopt);
    EXPECT_EQ(socketInodeOf("pipe:[42]"), std::nullopt);
    EXPECT_FALSE(table.descriptors(300));
    EXPECT_EQ(table.status(200), std::optional<std::string>("Name:\tx\nPPid:\t100\n"));
    EXPECT_FALSE(table.status(100));

    const DeviceHolders expected{{"/dev/snd/pcmC0D1c", {100, 200}}, {"/dev/video0", {200}}};
    EXPECT_EQ(deviceHolders(table, {"/dev/snd/pcmC0D1c", "/dev/video0", "/dev/video1"}), expected);
    EXPECT_TRUE(deviceHolders(table, {}).empty());

    // What a table read stays while it lives; a new one reads again.
    fs::remove(proc.root.path() / "200" / "fd" / "7");
    proc.descriptor(400, 1, "/dev/video0");
    EXPECT_EQ(deviceHolders(table, {"/dev/video0"}), (DeviceHolders{{"/dev/video0", {200}}}));
    ProcTable again(proc.root.path());
    EXPECT_EQ(deviceHolders(again, {"/dev/video0"}), (DeviceHolders{{"/dev/video0", {400}}}));

    ProcTable none(proc.root.path() / "none");
    EXPECT_FALSE(none.processes());
    EXPECT_TRUE(deviceHolders(none, {"/dev/video0"}).empty());
}

// A look reads what a process holds once, for every question asked in it;
// outside one, each question reads afresh.
TEST(ProcTable, ALookReadsEachProcessOnce) {
    TempDir dir;
    const auto file = (dir.path() / "held").string();
    write(file, "");
    auto& facts = systemProcessFacts();
    const auto holdsIt = [&] {
        const auto holders = facts.deviceHolders({file});
        const auto found = holders.find(file);
        return found != holders.end() &&
               std::find(found->second.begin(), found->second.end(), getpid()) != found->second.end();
    };
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        const FactsLook look(facts);
        EXPECT_TRUE(holdsIt());
        close(fd);
        EXPECT_TRUE(holdsIt()) << "read once in the look";
        {
            const FactsLook nested(facts);
            EXPECT_TRUE(holdsIt()) << "the outermost look counts";
        }
        EXPECT_TRUE(holdsIt());
    }
    EXPECT_FALSE(holdsIt()) << "read afresh once the look is over";
}

TEST(ProcTable, ChildrenOfEveryThreadAndTheStartTime) {
    TempDir proc;
    write(proc.path() / "100" / "task" / "100" / "children", "201 202 ");
    write(proc.path() / "100" / "task" / "101" / "children", "203 201\n");
    EXPECT_EQ(childrenOf(100, proc.path()), (std::vector<pid_t>{201, 202, 203}));
    EXPECT_TRUE(childrenOf(200, proc.path()).empty());
    EXPECT_EQ(parseChildren(" 7  8\n9"), (std::vector<pid_t>{7, 8, 9}));

    // A command name may hold blanks and parentheses.
    const std::string stat = "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765 1000 10";
    EXPECT_EQ(parseStartTicks(stat), 98765u);
    EXPECT_EQ(parseStartTicks("4242 (short) S 1"), std::nullopt);
    EXPECT_EQ(parseStartTicks("no name"), std::nullopt);
    const auto mine = startTimeOf(getpid());
    ASSERT_TRUE(mine);
    EXPECT_GT(mine->count(), 0);
    EXPECT_EQ(systemProcessFacts().children(getpid()), std::vector<pid_t>{});
}

// A process's CPU time stands still while it sleeps and moves when it runs
// (an answer over a pipe is enough), whichever of its threads runs; it is
// read once in a table, before its descriptors, and is unknown once it has
// ended.
TEST(ProcTable, TheCpuTimeMovesOnlyWhenTheProcessRuns) {
    int ask[2], answer[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ask[1]);
        close(answer[0]);
        char byte;
        while (read(ask[0], &byte, 1) == 1)
            if (write(answer[1], &byte, 1) != 1) break;
        _exit(0);
    }
    close(ask[0]);
    close(answer[1]);
    char byte = 'x';
    ASSERT_EQ(write(ask[1], &byte, 1), 1);
    ASSERT_EQ(read(answer[0], &byte, 1), 1); // it runs and then sleeps
    // Once it has gone back to sleep, its time stays.
    auto asleep = ProcTable().cpuTime(child);
    for (int i = 0; i < 100; ++i) {
        usleep(10000);
        const auto again = ProcTable().cpuTime(child);
        if (again == asleep) break;
        asleep = again;
    }
    ASSERT_TRUE(asleep);
    usleep(20000);
    EXPECT_EQ(ProcTable().cpuTime(child), asleep) << "asleep";
    ProcTable table;
    table.descriptors(child);
    ASSERT_EQ(write(ask[1], &byte, 1), 1);
    ASSERT_EQ(read(answer[0], &byte, 1), 1);
    EXPECT_EQ(table.cpuTime(child), asleep) << "as it was before its descriptors were read";
    // Counted once it sleeps again (or at the next tick).
    auto ran = ProcTable().cpuTime(child);
    for (int i = 0; i < 100 && ran == asleep; ++i) {
        usleep(10000);
        ran = ProcTable().cpuTime(child);
    }
    ASSERT_TRUE(ran);
    EXPECT_GT(*ran, *asleep);
    close(ask[1]);
    close(answer[0]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(ProcTable().cpuTime(child)) << "ended";
    TempDir elsewhere;
    EXPECT_FALSE(ProcTable(elsewhere.path()).cpuTime(getpid())) << "only of the real /proc";
}

} // namespace
