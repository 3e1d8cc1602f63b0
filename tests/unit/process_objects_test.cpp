// From capturing streams to reported processes: who a pulse client is, and
// what a process is called, with the kernel's facts played by a fake.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "fake_process_facts.hpp"
#include "open_claims.hpp"
#include "process_objects.hpp"

using namespace tarnlow::os;

namespace {

constexpr pid_t kPulse = 20;

using fakes::FakeEnds;
using fakes::FakeFacts;

StreamOwner pulseClient(std::uint32_t client, pid_t claimed, std::string binary) {
    return {StreamOwner::Kind::PulseClient, kPulse, client, claimed, std::move(binary)};
}

std::vector<pid_t> pids(const std::map<pid_t, ProcessObject>& objects) {
    std::vector<pid_t> result;
    for (const auto& [pid, object] : objects) result.push_back(pid);
    return result;
}

TEST(ProcessObjects, APulseClaimIsBelievedOnlyWithAConnectionForEveryClaimant) {
    struct Case {
        const char* what;
        std::string claimedBinary;
        std::size_t connections;
        std::size_t claimants;
        pid_t reportedAs;
    };
    for (const auto& c : std::vector<Case>{
             {"its own claim", "pacat", 1, 1, 55},
             {"a binary the process does not run", "pw-cat", 1, 1, kPulse},
             {"no binary named", "", 1, 1, kPulse},
             {"the binary as it reads after an upgrade", "pacat (deleted)", 1, 1, 55},
             {"two clients claim it, one connection", "pacat", 1, 2, kPulse},
             {"two clients claim it, two connections", "pacat", 2, 2, 55},
             {"no connection to the pulse server", "pacat", 0, 1, kPulse},
         }) {
        FakeFacts facts;
        facts.executables = {{55, "pacat"}, {kPulse, "pipewire"}};
        facts.connections[{55, kPulse}] = c.connections;
        CapturePicture picture;
        picture.capturing = {pulseClient(1, 55, c.claimedBinary)};
        for (std::uint32_t client = 1; client <= c.claimants; ++client) picture.pulseClaims.push_back({client, 55});
        ProcessObjects processes;
        auto objects = processes.read(picture, facts);
        EXPECT_EQ(pids(objects), std::vector<pid_t>{c.reportedAs}) << c.what;
        if (c.reportedAs == 55) {
            EXPECT_EQ(objects.at(55).believedBinary, "pacat") << c.what;
        }
    }
}

TEST(ProcessObjects, AVerdictIsKeptUntilTheClaimantsChangeAndAFailedCheckIsNotKept) {
    FakeFacts facts;
    facts.executables = {{55, "pacat"}, {kPulse, "pipewire"}};
    facts.connections[{55, kPulse}] = 1;
    facts.unreadableConnections = {55};
    CapturePicture picture;
    picture.capturing = {pulseClient(1, 55, "pacat")};
    picture.pulseClaims = {{1, 55}};
    ProcessObjects processes;

    EXPECT_EQ(pids(processes.read(picture, facts)), std::vector<pid_t>{kPulse}) << "not readable now";
    facts.unreadableConnections.clear();
    EXPECT_EQ(pids(processes.read(picture, facts)), std::vector<pid_t>{55}) << "readable again";

    const int reads = facts.reads;
    EXPECT_EQ(pids(processes.read(picture, facts)), std::vector<pid_t>{55});
    EXPECT_EQ(facts.reads, reads) << "nothing changed, nothing read";

    picture.pulseClaims.push_back({2, 55}); // a second client says it is 55 too
    EXPECT_EQ(pids(processes.read(picture, facts)), std::vector<pid_t>{kPulse});
}

// As a client appears, every connected client's claim of the same process is
// judged with all of them as its claimants.
TEST(OpenClaims, EveryClaimOfAProcessIsJudgedWithAllItsClaimants) {
    FakeFacts facts;
    facts.executables = {{55, "pacat"}};
    facts.connections[{55, kPulse}] = 1;
    using Verdicts = std::vector<std::pair<std::uint64_t, ClaimVerdict>>;
    EXPECT_EQ(judgeOpenClaims(facts, 55, {{1, 55, "pacat"}, {3, 56, "x"}}, kPulse),
              (Verdicts{{1, ClaimVerdict::Holds}}));
    EXPECT_EQ(judgeOpenClaims(facts, 55, {{1, 55, "pacat"}, {2, 55, "pacat"}}, kPulse),
              (Verdicts{{1, ClaimVerdict::Fails}, {2, ClaimVerdict::Fails}}));
    facts.connections[{55, kPulse}] = 2;
    EXPECT_EQ(judgeOpenClaims(facts, 55, {{1, 55, "pacat"}, {2, 55, "pw-cat"}}, kPulse),
              (Verdicts{{1, ClaimVerdict::Holds}, {2, ClaimVerdict::Fails}}));
    facts.dead = {55};
    EXPECT_EQ(judgeOpenClaims(facts, 55, {{1, 55, "pacat"}}, kPulse), (Verdicts{{1, ClaimVerdict::Unknown}}));
}

TEST(ProcessObjects, OneObjectPerLiveProcess) {
    FakeFacts facts;
    CapturePicture picture;
    picture.capturing = {{StreamOwner::Kind::Process, 30, 1, std::nullopt, ""},
                         {StreamOwner::Kind::Process, 30, 2, std::nullopt, ""},
                         {StreamOwner::Kind::Server, 10, 0, std::nullopt, ""}};
    ProcessObjects processes;
    EXPECT_EQ(pids(processes.read(picture, facts)), (std::vector<pid_t>{10, 30}));
}

// A client killed a moment ago leaves its stream behind for as long as its
// server takes to notice, however long that is: its process is not reported,
// under any name, while no live process holds a connection unaccounted for.
// One held where the tool cannot look goes to the server.
TEST(ProcessObjects, AClientWhoseProcessEndedIsGoingAway) {
    using namespace std::chrono_literals;
    const auto start = ProcessObjects::Clock::time_point{} + 1h;
    for (bool pulse : {false, true}) {
        SCOPED_TRACE(pulse ? "pulse client" : "native client");
        FakeFacts facts;
        facts.executables = {{55, "rec"}};
        facts.connections[{55, kPulse}] = 1;
        CapturePicture picture;
        picture.server = 10;
        picture.capturing = {pulse ? pulseClient(1, 55, "rec")
                                   : StreamOwner{StreamOwner::Kind::Process, 55, 1, {}, ""}};
        picture.pulseClaims = {{1, 55}};
        ProcessObjects processes;
        EXPECT_EQ(pids(processes.read(picture, facts, start)), std::vector<pid_t>{55});

        facts.dead = {55};
        facts.executables.clear();
        EXPECT_EQ(pids(processes.read(picture, facts, start + 10ms)), std::vector<pid_t>{});
        EXPECT_EQ(pids(processes.read(picture, facts, start + 10ms + 10 * ProcessObjects::kGoingAway)),
                  std::vector<pid_t>{});
        EXPECT_EQ(processes.lookAgainAt(), std::nullopt);
        facts.holders[pulse ? kPulse : 10] = {{{}}, {}};
        EXPECT_EQ(pids(processes.read(picture, facts, start + 20ms + 10 * ProcessObjects::kGoingAway)),
                  std::vector<pid_t>{pulse ? kPulse : 10});
    }
    // A claim that never held is a live client's lie: reported at once, also
    // when the pid it names is a dead one (which would otherwise pass for a
    // client going away).
    for (bool claimsTheDead : {false, true}) {
        SCOPED_TRACE(claimsTheDead ? "claims a dead pid" : "claims a live pid");
        FakeFacts facts;
        if (claimsTheDead) facts.dead = {66};
        CapturePicture picture;
        picture.capturing = {pulseClient(2, 66, "rec")};
        picture.pulseClaims = {{2, 66}};
        ProcessObjects processes;
        EXPECT_EQ(pids(processes.read(picture, facts, start)), std::vector<pid_t>{kPulse});
        EXPECT_EQ(pids(processes.read(picture, facts, start + 10ms)), std::vector<pid_t>{kPulse});
    }
}

// A process seen capturing stays for kHold after it was last seen, so that
// one that captures in bursts stays in the set; a read comes when the hold
// ends. Seen means in a read, or in the same picture confirmed later.
TEST(ProcessObjects, AProcessSeenCapturingIsHeldForAMoment) {
    using namespace std::chrono_literals;
    using Clock = ProcessObjects::Clock;
    const auto t0 = Clock::time_point{} + 1h;
    const auto hold = ProcessObjects::kHold;
    FakeFacts facts;
    CapturePicture recording, nobody;
    recording.capturing = {{StreamOwner::Kind::Process, 30, 1, std::nullopt, ""}};

    ProcessObjects processes;
    EXPECT_EQ(pids(processes.read(recording, facts, t0)), std::vector<pid_t>{30});
    EXPECT_EQ(processes.lookAgainAt(), std::nullopt);
    // Bursts closer together than the hold: never out of the set.
    EXPECT_EQ(pids(processes.read(nobody, facts, t0 + hold / 2)), std::vector<pid_t>{30});
    EXPECT_EQ(processes.lookAgainAt(), t0 + hold);
    EXPECT_EQ(pids(processes.read(recording, facts, t0 + hold - 1ms)), std::vector<pid_t>{30});
    EXPECT_EQ(pids(processes.read(nobody, facts, t0 + hold + 1ms)), std::vector<pid_t>{30});
    EXPECT_EQ(processes.lookAgainAt(), t0 + 2 * hold - 1ms);
    // Its hold over: gone, and nothing more to look at.
    EXPECT_EQ(pids(processes.read(nobody, facts, t0 + 2 * hold - 1ms)), std::vector<pid_t>{});
    EXPECT_EQ(processes.lookAgainAt(), std::nullopt);

    // Capturing all along, as reads that found the same picture confirmed:
    // held from the last of them.
    EXPECT_EQ(pids(processes.read(recording, facts, t0 + 10s)), std::vector<pid_t>{30});
    processes.stillSeen(t0 + 20s);
    EXPECT_EQ(pids(processes.read(nobody, facts, t0 + 20s + hold - 1ms)), std::vector<pid_t>{30});
    EXPECT_EQ(pids(processes.read(nobody, facts, t0 + 20s + hold)), std::vector<pid_t>{});

    // A process that has ended is not held.
    EXPECT_EQ(pids(processes.read(recording, facts, t0 + 30s)), std::vector<pid_t>{30});
    facts.dead = {30};
    EXPECT_EQ(pids(processes.read(nobody, facts, t0 + 30s + 1ms)), std::vector<pid_t>{});
    EXPECT_EQ(processes.lookAgainAt(), std::nullopt);
}

// A process that has exited and not been reaped yet still takes signals, but
// it has ended: it is never reported (nor held) under what is left of it.
TEST(KeptProcessFacts, AZombieHasEnded) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0); // ended, not reaped
    EXPECT_TRUE(systemProcessFacts().alive(child)) << "signals still reach it";
    {
        KeptProcessFacts facts(systemProcessFacts(), loopProcessEnds());
        EXPECT_FALSE(facts.alive(child));
    }
    waitpid(child, nullptr, 0);
}

TEST(KeptProcessFacts, FactsLastAsLongAsTheProcessAndNoLonger) {
    FakeFacts source;
    FakeEnds ends;
    source.executables = {{7, "first"}};
    source.responsibles = {{7, 3}};
    KeptProcessFacts facts(source, ends);
    EXPECT_EQ(facts.executableName(7), "first");
    EXPECT_EQ(facts.responsible(7), 3);
    const int reads = source.reads;
    EXPECT_EQ(facts.executableName(7), "first");
    EXPECT_EQ(facts.responsible(7), 3);
    EXPECT_EQ(source.reads, reads) << "kept";

    // Pid 7 ends and is given to another process before anyone looks again.
    ends.end(7);
    source.executables = {{7, "second"}};
    source.responsibles = {{7, 0}};
    EXPECT_EQ(facts.executableName(7), "second");
    EXPECT_EQ(facts.responsible(7), 0);

    // Not asked about between two sweeps: forgotten, and no longer watched.
    facts.forgetUnasked();
    facts.forgetUnasked();
    EXPECT_FALSE(ends.watched.count(7));

    // A process that cannot be watched is read afresh each time.
    ends.unwatchable = {8};
    source.commands = {{8, "a"}};
    EXPECT_EQ(facts.commandName(8), "a");
    source.commands = {{8, "b"}};
    EXPECT_EQ(facts.commandName(8), "b");
}

TEST(ProcessObjects, ANameIsNeverEmpty) {
    FakeFacts facts;
    facts.executables = {{1, "rec"}, {2, ""}};
    facts.commands = {{2, "rec-comm"}, {3, "only-comm"}, {4, ""}};
    EXPECT_EQ(processName({1, "claimed"}, facts), "rec");
    EXPECT_EQ(processName({2, ""}, facts), "rec-comm");
    EXPECT_EQ(processName({3, "believed"}, facts), "believed");
    EXPECT_EQ(processName({3, ""}, facts), "only-comm");
    EXPECT_EQ(processName({4, ""}, facts), "pid 4");
    EXPECT_EQ(processName({5, ""}, facts), "pid 5");
    // One that ended since the list was read has no name, and is left out.
    facts.dead = {5};
    EXPECT_EQ(processName({5, ""}, facts), std::nullopt);
}

// A Flatpak app's pulse client claims its pid in its sandbox (2 for the
// first process of every app), which names another process here, or none: it
// is mapped to the processes that are that pid in a sandbox, run what it
// names and hold a connection to the pulse server, picked by the app id it
// states when that names exactly one of them; never by the number alone.
TEST(ProcessObjects, ASandboxedPulseClaimMapsToProcessesOfItsSandbox) {
    struct Claimant {
        std::uint32_t client;
        std::string binary, appId;
    };
    struct Case {
        const char* what;
        std::vector<pid_t> sandboxed;    // of 8124 (pacat, org.a), 8127 (pacat, org.b), 8125 (pw-cat, org.c)
        std::vector<Claimant> claimants; // the first one's stream is read
        std::vector<pid_t> reportedAs;
    };
    for (const auto& c : std::vector<Case>{
             {"one sandbox", {8124}, {{1, "pacat", "org.a"}}, {8124}},
             {"the app id it states, checked", {8124, 8127}, {{1, "pacat", "org.b"}, {2, "pacat", "org.a"}}, {8127}},
             {"no app id (PulseAudio): every instance",
              {8124, 8127},
              {{1, "pacat", ""}, {2, "pacat", ""}},
              {8124, 8127}},
             {"an app id that none has", {8124, 8127}, {{1, "pacat", "org.x"}}, {8124, 8127}},
             {"a binary none runs", {8124, 8127}, {{1, "firefox", "org.a"}}, {kPulse}},
             {"no binary", {8124}, {{1, "", "org.a"}}, {kPulse}},
             {"no connection to the pulse server", {8125}, {{1, "pw-cat", "org.c"}}, {kPulse}},
             {"another client passing for the same process",
              {8124},
              {{1, "pacat", "org.a"}, {2, "pacat", "org.a"}},
              {kPulse}},
             {"another client passing for one of two",
              {8124, 8127},
              {{1, "pacat", "org.a"}, {2, "pacat", "org.a"}, {3, "pacat", "org.b"}},
              {kPulse}},
         }) {
        FakeFacts facts;
        facts.executables = {{2, "kthreadd"}, {8124, "pacat"}, {8127, "pacat"}, {8125, "pw-cat"}};
        facts.sandboxAppIds = {{8124, "org.a"}, {8127, "org.b"}, {8125, "org.c"}};
        facts.connections = {{{8124, kPulse}, 1}, {{8127, kPulse}, 1}};
        facts.innerPids[2] = c.sandboxed;
        CapturePicture picture;
        const auto& first = c.claimants.front();
        picture.capturing = {pulseClient(first.client, 2, first.binary)};
        picture.capturing[0].claimedAppId = first.appId;
        for (const auto& claimant : c.claimants)
            picture.pulseClaims.push_back({claimant.client, 2, claimant.binary, claimant.appId});
        ProcessObjects processes;
        EXPECT_EQ(pids(processes.read(picture, facts)), c.reportedAs) << c.what;
    }
}

TEST(ProcessObjects, ASandboxedClaimIsKeptWhileItsProcessLives) {
    using namespace std::chrono_literals;
    const auto start = ProcessObjects::Clock::time_point{} + 1h;
    FakeFacts facts;
    facts.executables = {{8124, "pacat"}};
    facts.connections = {{{8124, kPulse}, 1}};
    facts.innerPids[2] = {8124};
    CapturePicture picture;
    picture.server = kPulse;
    picture.capturing = {pulseClient(1, 2, "pacat")};
    picture.pulseClaims = {{1, 2, "pacat", ""}};
    ProcessObjects processes;
    EXPECT_EQ(pids(processes.read(picture, facts, start)), std::vector<pid_t>{8124});
    EXPECT_EQ(facts.sandboxLooks, 1);
    picture.version = 2; // read again, the same clients
    EXPECT_EQ(pids(processes.read(picture, facts, start + 10ms)), std::vector<pid_t>{8124});
    EXPECT_EQ(facts.sandboxLooks, 1) << "no sandbox looked for again";
    // Its process ends before its client goes: going away, not the server's.
    facts.dead = {8124};
    EXPECT_EQ(pids(processes.read(picture, facts, start + 20ms)), std::vector<pid_t>{});
}

// Inside a sandbox, the server's processes cannot be seen: a claim holds by
// the socket file its connections came through; any other client is named by
// the server's word, with no pid to leave it out by.
TEST(ProcessObjects, InsideASandboxAClaimHoldsByTheServersSocketFile) {
    const SocketFile pulse{100, 1}, native{200, 1};
    std::uint64_t clients = 0;
    auto claimed = [&](pid_t pid, std::string binary, SocketFile via, std::string name) {
        StreamOwner owner{StreamOwner::Kind::PulseClient, 0, ++clients, pid, std::move(binary)};
        owner.via = via;
        owner.statedName = std::move(name);
        return owner;
    };
    FakeFacts facts;
    facts.executables = {{3, "parecord"}, {4, "sh"}, {7, "capture_client"}};
    facts.through = {{{3, 100}, 1}, {{7, 200}, 1}};
    CapturePicture picture;
    picture.serverOutside = true;
    StreamOwner server{StreamOwner::Kind::Server, 0};
    server.statedName = "pipewire";
    picture.capturing = {
        claimed(3, "parecord", pulse, "org.example.Meeting"),  // its own, through the pulse socket
        claimed(7, "capture_client", pulse, "capture_client"), // its connection came another way
        claimed(22934, "pw-cat", native, "pw-cat"),            // outside: no such process here
        claimed(4, "firefox", pulse, "org.mozilla.firefox"),   // a binary that pid 4 does not run
        server,
    };
    for (const auto& owner : picture.capturing)
        if (owner.claimedPid) picture.pulseClaims.push_back({owner.client, *owner.claimedPid, owner.claimedBinary});
    ProcessObjects processes;
    EXPECT_EQ(pids(processes.read(picture, facts)), std::vector<pid_t>{3});
    auto stated = processes.statedOnly();
    std::sort(stated.begin(), stated.end());
    EXPECT_EQ(stated, (std::vector<std::string>{"capture_client", "org.mozilla.firefox", "pipewire", "pw-cat"}));
}

// Where the system keeps a process's files from us (a confined tool), the
// server's word names it rather than its pid; a process that calls itself
// nothing where it can be read is still named by its pid.
TEST(ProcessObjects, ARefusedProcessIsNamedByTheServersWord) {
    FakeFacts facts;
    facts.commands = {{4, ""}};
    EXPECT_EQ(processName({5, "", "pw-cat"}, facts), "pw-cat");
    EXPECT_EQ(processName({4, "", "pw-cat"}, facts), "pid 4");
    EXPECT_EQ(processName({5, ""}, facts), "pid 5");
}

} // namespace
