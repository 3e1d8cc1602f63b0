// Who holds a sound server's shared memory without anything to account for it:
// the rule on small tables, and the look on real processes holding memfds.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "departures.hpp"
#include "fake_process_facts.hpp"
#include "memory_holders.hpp"
#include "memory_look.hpp"
#include "process_facts.hpp"
#include "procfs.hpp"
#include "reopen_watch.hpp"
#include "shared_memory.hpp"

using namespace tarnlow::os;
using namespace tarnlow::os::memory;

namespace {

using Nodes = std::optional<std::map<pid_t, GraphAccount>>;

// Goes from the bare rule to live processes. Tables of holders, nodes and parents are put to
// unaccountedHolders, and a written maps text to addMappedInodes, with no process involved. Then
// heldMemory, lookAtMemory and ReopenWatch are pointed at forked children through the real /proc.
// The helper child leaves each of them just the chosen test descriptors, plus whatever was mapped
// at the fork, so the right answer is known beforehand. The children wait until they are killed,
// so every look at a living one comes before the kill.
struct Case {
    const char* what;
    std::vector<MemoryHolder> holders;
    // An empty map is not the same as none: it says that nodes account for the memory and that
    // nobody has one.
    Nodes nodes;                    // none: a connection accounts for the memory (PulseAudio)
    std::map<pid_t, pid_t> parents; // of those asked about
    // Compared in order; the holders are listed by ascending pid, and so are these.
    std::vector<pid_t> reported;
};

TEST(ServerMemory, AHolderIsReportedWhenNothingAccountsForWhatItHolds) {
    const Nodes recorder = std::map<pid_t, GraphAccount>{{10, {1, true}}};
    const std::vector<Case> cases = {
        {"a recorder: connected, its node linked", {{10, {1, 2, 3, 4}, true}}, recorder, {}, {}},
        {"linked and left: no connection", {{11, {4}, false}}, recorder, {}, {11}},
        {"left the graph, kept its connection: no node", {{12, {4}, true}}, recorder, {}, {12}},
        {"a connection of a process the server does not know it by", {{13, {4}, true}}, recorder, {}, {13}},
        {"a paused stream: its node's own records",
         {{14, {5, 6}, true}},
         std::map<pid_t, GraphAccount>{{14, {1, false}}},
         {},
         {}},
        {"... and the buffers of another node's port besides",
         {{14, {4, 5, 6}, true}},
         std::map<pid_t, GraphAccount>{{14, {1, false}}},
         {},
         {14}},
        {"handed the descriptors by a recorder", {{10, {1, 4}, true}, {15, {4}, false}}, recorder, {{15, 1}}, {15}},
        {"a child forked by a client, holding what its parent holds",
         {{10, {1, 2, 4}, true}, {16, {2, 4}, true}, {17, {4}, false}},
         recorder,
         {{16, 10}, {17, 16}},
         {}},
        {"a child holding what its parent does not",
         {{10, {1, 2}, true}, {16, {2, 4}, true}},
         recorder,
         {{16, 10}},
         {16}},
        {"a child of a parent nothing accounts for",
         {{11, {4}, false}, {18, {4}, false}},
         recorder,
         {{18, 11}},
         {11, 18}},
        {"PulseAudio: every client holds the pool", {{20, {7}, true}, {21, {7, 8}, true}}, std::nullopt, {}, {}},
        {"PulseAudio: a client that disconnected and kept its mapping", {{22, {7}, false}}, std::nullopt, {}, {22}},
    };
    for (const auto& c : cases) {
        auto parentOf = [&](pid_t pid) -> std::optional<pid_t> {
            auto found = c.parents.find(pid);
            return found == c.parents.end() ? std::nullopt : std::optional(found->second);
        };
        EXPECT_EQ(unaccountedHolders(c.holders, c.nodes, parentOf), c.reported) << c.what;
    }
}

TEST(ServerMemory, MapsLinesAreReadByTheirPath) {
    const MemoryNames names{"/memfd:pipewire-memfd", "/dev/shm/pulse-shm-"};
    const std::string maps =
        "7f00a0000000-7f00a0010000 rw-s 00000000 00:01 48                         "
        "/memfd:pipewire-memfd:flags=0x0000000f,type=2,size=65664 (deleted)\n"
        "7f00a0010000-7f00a0020000 rw-s 00008000 00:01 48                         "
        "/memfd:pipewire-memfd:flags=0x0000000f,type=2,size=65664 (deleted)\n"
        "7f00a0020000-7f00a0030000 rw-s 00000000 00:01 49                         /memfd:pulseaudio (deleted)\n"
        "7f00a0030000-7f00a0040000 rw-s 00000000 00:1a 77                         /dev/shm/pulse-shm-123\n"
        "7f00a0040000-7f00a0050000 r--p 00000000 08:01 90                         /home/u/a /memfd:pipewire-memfd\n"
        "7f00a0050000-7f00a0060000 rw-p 00000000 00:00 0 \n";
    std::vector<MemoryFile> files;
    addMappedFiles(maps, names, files);
    // A file named like the memory is the file's inode: it is none of the server's.
    std::sort(files.begin(), files.end());
    std::vector<ino_t> inodes;
    for (const auto& file : files) inodes.push_back(file.inode);
    std::sort(inodes.begin(), inodes.end());
    EXPECT_EQ(inodes, (std::vector<ino_t>{48, 48, 77, 90}));
    EXPECT_NE(std::find(files.begin(), files.end(), MemoryFile{makedev(0, 0x1a), 77}), files.end())
        << "the device in hex";
}

// A departure is an account that shrinks: a node or a link gone, a client
// disconnected; the server's own processes are never one.
TEST(ServerMemory, ADepartureIsAnAccountThatShrinks) {
    const auto accounts = [](std::vector<std::pair<pid_t, pid_t>> connected, std::map<pid_t, GraphAccount> nodes,
                             bool pulse = false) {
        ServerMemory memory{{}, {1, 2}, pulse ? std::nullopt : std::optional(std::move(nodes))};
        return accountsOf(connected, memory);
    };
    const Accounts before = accounts({{1, 10}, {1, 11}, {1, 12}, {1, 12}, {2, 13}, {1, 2}},
                                     {{10, {1, true}}, {11, {2, false}}, {12, {1, true}}, {2, {3, true}}});
    EXPECT_EQ(before.count(2), 0u) << "the front end is the server's";
    EXPECT_EQ(before.at(12), (Account{1, true, 2}));
    struct Case {
        const char* what;
        Accounts now;
        std::vector<pid_t> departed;
    };
    const std::vector<Case> cases = {
        {"nothing changed", before, {}},
        {"a node went",
         accounts({{1, 10}, {1, 11}, {1, 12}, {1, 12}, {2, 13}}, {{10, {1, true}}, {11, {1, false}}, {12, {1, true}}}),
         {11}},
        {"a link went",
         accounts({{1, 10}, {1, 11}, {1, 12}, {1, 12}, {2, 13}}, {{10, {1, false}}, {11, {2, false}}, {12, {1, true}}}),
         {10}},
        {"one of two connections closed",
         accounts({{1, 10}, {1, 11}, {1, 12}, {2, 13}}, {{10, {1, true}}, {11, {2, false}}, {12, {1, true}}}),
         {12}},
        {"a client of the front end left, and one came",
         accounts({{1, 10}, {1, 11}, {1, 12}, {1, 12}, {2, 14}}, {{10, {1, true}}, {11, {2, false}}, {12, {1, true}}}),
         {13}},
        {"more is no departure",
         accounts({{1, 10}, {1, 11}, {1, 11}, {1, 12}, {1, 12}, {2, 13}},
                  {{10, {2, true}}, {11, {2, true}}, {12, {1, true}}}),
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(departedFrom(before, c.now), c.departed) << c.what;
    // PulseAudio: a connection accounts, and only it can shrink.
    EXPECT_EQ(departedFrom(accounts({{1, 20}}, {}, true), accounts({}, {}, true)), std::vector<pid_t>{20});
}

// After a departure: the process and what it forked while it lives; once it
// has ended, the latest processes started since it started.
TEST(ServerMemory, ADepartureIsLookedAtInItsProcessAndItsChildren) {
    using namespace std::chrono_literals;
    fakes::FakeFacts facts;
    facts.childrenOf = {{10, {11, 12}}, {12, {13}}};
    facts.table = std::vector<pid_t>{1, 5, 10, 11, 12, 13, 20, 21};
    facts.starts = {{1, 1s}, {5, 5s}, {10, 10s}, {11, 11s}, {12, 12s}, {13, 13s}, {20, 20s}, {21, 9s}};
    EXPECT_EQ(departureCandidates(facts, 10, 10s), (std::vector<pid_t>{10, 11, 12, 13}));
    facts.dead = {10};
    facts.childrenOf.erase(10); // handed to another parent as it ended
    EXPECT_EQ(departureCandidates(facts, 10, 10s), (std::vector<pid_t>{10, 11, 12, 13, 20}));
    EXPECT_EQ(departureCandidates(facts, 10, std::nullopt), std::vector<pid_t>{10}) << "when it started is unknown";
    EXPECT_TRUE(departureCandidates(facts, 0, 1s).empty());
}

// The look by what the facts say: the daemon's memory, each process's share of
// it and its connection; none when the daemon's memory or the socket table
// cannot be read.
TEST(ServerMemory, TheLookAsksTheFacts) {
    fakes::FakeFacts facts;
    const MemoryFile a{1, 40}, b{1, 41}, c{1, 42};
    facts.table = std::vector<pid_t>{1, 5, 6, 7, getpid()};
    facts.memory = {{1, {{a, b}, {{9, a}}}}, {5, {{a}, {}}}, {6, {{c}, {}}}, {7, {{b}, {}}}, {getpid(), {{a}, {}}}};
    facts.connections = {{{7, 1}, 1}};
    const ServerMemory memory{{"/memfd:pipewire-memfd"}, {1}, std::nullopt};
    auto look = lookAtMemory(facts, memory);
    ASSERT_TRUE(look);
    EXPECT_EQ(look->unaccounted, std::vector<pid_t>{5}) << "not 6 (none of the server's), 7 (connected), nor this one";
    EXPECT_EQ(look->daemonMemfds, (std::vector<std::pair<int, MemoryFile>>{{9, a}}));
    facts.unreadableConnections = {5};
    EXPECT_FALSE(lookAtMemory(facts, memory)) << "the socket table cannot be read";
    facts.unreadableMemory = {1};
    EXPECT_FALSE(lookAtMemory(facts, memory)) << "the daemon's memory cannot be read";
}

// A look at every process takes what the last one found in a process that
// has not run since; one that has run, one whose time is unknown, and any
// process once the daemon has gained memory, are read again.
TEST(ServerMemory, AProcessThatHasNotRunSinceTheLastLookIsNotReadAgain) {
    using namespace std::chrono_literals;
    const MemoryFile a{1, 40}, b{1, 41}, gained{1, 42};
    const ServerMemory memory{{"/memfd:pipewire-memfd"}, {1}, std::nullopt};
    struct Case {
        const char* what;
        std::optional<std::chrono::nanoseconds> cpuTimeAfter; // none: unknown
        bool daemonGains;
        std::vector<pid_t> found;
    };
    for (const Case& row : std::vector<Case>{
             {"not run since", 100ns, false, {}},
             {"run since", 101ns, false, {5}},
             {"its time unknown", std::nullopt, false, {5}},
             {"not run, but the daemon has gained memory", 100ns, true, {5}},
         }) {
        fakes::FakeFacts facts;
        facts.table = std::vector<pid_t>{1, 5};
        facts.memory = {{1, {{a, b}, {}}}, {5, {{}, {}}}};
        facts.cpuTimes = {{5, 100ns}};
        EarlierLook earlier;
        auto look = lookAtMemory(facts, memory, nullptr, &earlier);
        ASSERT_TRUE(look);
        EXPECT_TRUE(look->unaccounted.empty());
        // What it holds now cannot have come without it running: the fake
        // shows whether it was read again.
        facts.memory[5] = {{row.daemonGains ? gained : a}, {}};
        if (row.daemonGains) facts.memory[1] = {{a, b, gained}, {}};
        if (row.cpuTimeAfter)
            facts.cpuTimes[5] = *row.cpuTimeAfter;
        else
            facts.cpuTimes.clear();
        look = lookAtMemory(facts, memory, nullptr, &earlier);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->unaccounted, row.found) << row.what;
    }
}

// A connected client that owns an object where buffers flow accounts for
// whatever it holds: what it holds is read only for a child that does not
// account for its own, which its parent accounts for only by holding it too.
TEST(ServerMemory, AClientThatAccountsForItsMemoryIsReadOnlyForItsChild) {
    const MemoryFile a{1, 40}, b{1, 41};
    const ServerMemory memory{
        {"/memfd:pipewire-memfd"}, {1}, std::map<pid_t, GraphAccount>{{10, {1, true}}, {20, {1, false}}}};
    struct Case {
        const char* what;
        std::vector<MemoryFile> parentHolds; // 10's
        bool child;                          // 11, holding a, unconnected
        std::vector<pid_t> unaccounted, read;
    };
    for (const Case& row : std::vector<Case>{
             {"no child: not read", {a}, false, {}, {1, 20}},
             {"a child holding what it holds", {a, b}, true, {}, {1, 11, 20, 10}},
             {"a child holding what it holds no more", {b}, true, {11}, {1, 11, 20, 10}},
         }) {
        fakes::FakeFacts facts;
        facts.table = std::vector<pid_t>{1, 10, 20};
        facts.memory = {{1, {{a, b}, {}}}, {10, {row.parentHolds, {}}}, {20, {{a}, {}}}};
        facts.connections = {{{10, 1}, 1}, {{20, 1}, 1}};
        if (row.child) {
            facts.table->push_back(11);
            facts.parents[11] = 10;
            facts.memory[11] = {{a}, {}};
        }
        const auto look = lookAtMemory(facts, memory);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->unaccounted, row.unaccounted) << row.what << " (20 connected without buffers: its nodes' own)";
        EXPECT_EQ(facts.memoryRead, row.read) << row.what;
    }
}

// A child that keeps what it inherited until killed (its mappings too), after
// closing the descriptors of all not in keep.
pid_t child(const std::vector<int>& all, const std::vector<int>& keep) {
    // Tells the parent when the child is ready: nothing is written, the closing of the write end
    // is the signal.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // fork copies every descriptor, so one missing from all stays open in the child and may
        // show up in what is found there.
        for (int fd : all)
            if (std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
        close(ready[0]);
        // Has to come after the closes above, or the parent could look while the child still holds
        // too much.
        close(ready[1]); // ready
        pause();
        // Leaves without the exit handlers and buffered output copied from the test program.
        _exit(0);
    }
    // While the parent held its own write end, the read below would never come to an end.
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) > 0) {}
    close(ready[0]);
    return pid;
}

TEST(ServerMemory, TheLookFindsMemoryOpenOrMappedAndConnectionsToTheDaemon) {
    const int buffers = memfd_create("pipewire-memfd:flags=0x0000000f,type=2,size=65664", MFD_CLOEXEC);
    const int other = memfd_create("something-else", MFD_CLOEXEC);
    ASSERT_GE(buffers, 0);
    ASSERT_EQ(ftruncate(buffers, 65536), 0);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const std::vector<int> all{buffers, other, sockets[0], sockets[1]};

    const pid_t daemon = child(all, {buffers, sockets[0]});
    const pid_t connected = child(all, {buffers, sockets[1]});
    const pid_t unconnected = child(all, {buffers});
    const pid_t otherMemory = child(all, {other});
    // Mapped, its descriptor closed: only its mappings show it.
    void* mapping = mmap(nullptr, 65536, PROT_READ, MAP_SHARED, buffers, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const pid_t mapped = child(all, {});
    munmap(mapping, 65536);
    for (int fd : all) close(fd);

    const MemoryNames names{"/memfd:pipewire-memfd"};
    ProcTable table;
    auto held = heldMemory(table, mapped, names);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->files.size(), 1u);
    EXPECT_TRUE(held->memfds.empty());
    held = heldMemory(table, daemon, names);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->memfds.size(), 1u);
    EXPECT_EQ(held->memfds.front().first, buffers);
    EXPECT_EQ(held->files, std::vector<MemoryFile>{held->memfds.front().second});
    // Looked for by file, a mapping is found without its path.
    EXPECT_EQ(heldMemory(table, mapped, {}, &held->files)->files, held->files);
    EXPECT_EQ(systemProcessFacts().connectionsBetween(connected, daemon), 1u);

    const std::vector<pid_t> among{connected, unconnected, otherMemory, mapped};
    auto& facts = systemProcessFacts();
    auto look = lookAtMemory(facts, ServerMemory{names, {daemon}, std::nullopt}, &among);
    ASSERT_TRUE(look);
    EXPECT_EQ(look->daemonMemfds, held->memfds);
    auto expected = std::vector<pid_t>{unconnected, mapped};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(look->unaccounted, expected) << "a connection accounts for the memory";
    // Where nodes account for it, a connection without one does not.
    look = lookAtMemory(facts, ServerMemory{names, {daemon}, std::map<pid_t, GraphAccount>{}}, &among);
    ASSERT_TRUE(look);
    expected.push_back(connected);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(look->unaccounted, expected);

    for (pid_t pid : {daemon, connected, unconnected, otherMemory, mapped}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ProcTable after;
    EXPECT_FALSE(heldMemory(after, mapped, names)) << "an ended process holds nothing readable";
    // A kernel thread has no memory of its own: it holds none (and is not
    // read again while it does not run).
    if (readProcFile("/proc/2/status").value_or("").starts_with("Name:\tkthreadd\n")) {
        const auto kernel = heldMemory(after, 2, names, &held->files);
        ASSERT_TRUE(kernel);
        EXPECT_TRUE(kernel->files.empty());
    }
}

// The daemon's memfds are handed to its clients over sockets, never opened:
// an open through /proc is a reader, and the watch tells it (not a read
// through a descriptor held).
TEST(ServerMemory, AnOpenOfTheDaemonsMemoryThroughProcIsTold) {
    const int buffers = memfd_create("pipewire-memfd:flags=0x0000000f,type=2,size=65664", MFD_CLOEXEC);
    ASSERT_GE(buffers, 0);
    ASSERT_EQ(ftruncate(buffers, 65536), 0);
    const pid_t daemon = child({buffers}, {buffers});
    ProcTable table;
    auto held = heldMemory(table, daemon, {"/memfd:pipewire-memfd"});
    ASSERT_TRUE(held && held->memfds.size() == 1);
    ReopenWatch watch;
    EXPECT_EQ(watch.fd(), -1) << "nothing made before anything is watched";
    ASSERT_TRUE(watch.watch(daemon, held->memfds));
    char page[64];
    EXPECT_EQ(pread(buffers, page, sizeof page, 0), ssize_t(sizeof page));
    EXPECT_FALSE(watch.drain()) << "a read through a descriptor held";
    const std::string path = "/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(buffers);
    int reopened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reopened, 0);
    close(reopened);
    EXPECT_TRUE(watch.drain());
    EXPECT_FALSE(watch.drain()) << "told once";
    watch.watch(daemon, {});
    reopened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    close(reopened);
    EXPECT_FALSE(watch.drain()) << "no longer the daemon's: no longer watched";
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    close(buffers);
}

} // namespace
