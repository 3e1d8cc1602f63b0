// From what captured to the processes reported: who a pulse client is, as
// judged while it is connected and at reads, with the kernel's facts played
// by a fake.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "ledger_fixture.hpp"

using namespace tarnlow::os;
using namespace tarnlow::os::testing;

namespace {

using namespace std::chrono_literals;
constexpr pid_t kDaemon = 10;
constexpr pid_t kPulse = 20;
const auto kStart = ClientLedger::Clock::time_point{} + 1h;

TEST(ClientLedger, APulseClaimIsBelievedOnlyWithAConnectionForEveryClaimant) {
    struct Case {
        const char* what;
        std::string claimedBinary;
        std::size_t connections;
        std::uint64_t claimants;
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
        Ledger t;
        t.facts.executables = {{55, "pacat"}, {kPulse, "pipewire"}};
        t.facts.connections[{55, kPulse}] = c.connections;
        std::vector<ServerClient> clients{claiming(1, kPulse, 55, c.claimedBinary)};
        for (std::uint64_t client = 2; client <= c.claimants; ++client)
            clients.push_back(claiming(client, kPulse, 55, "pacat"));
        auto objects = t.objects(picture(clients, 1));
        std::vector<pid_t> pids;
        for (const auto& [pid, object] : objects) pids.push_back(pid);
        EXPECT_EQ(pids, std::vector<pid_t>{c.reportedAs}) << c.what;
        if (c.reportedAs == 55) {
            EXPECT_EQ(objects.at(55).believedBinary, "pacat") << c.what;
        }
    }
}

TEST(ClientLedger, AVerdictIsKeptUntilTheClaimantsChangeAndAFailedCheckIsNotKept) {
    Ledger t;
    t.facts.executables = {{55, "pacat"}, {kPulse, "pipewire"}};
    t.facts.connections[{55, kPulse}] = 1;
    t.facts.unreadableConnections = {55};
    auto shown = picture({claiming(1, kPulse, 55, "pacat")}, 1);

    EXPECT_EQ(t.read(shown), std::vector<pid_t>{kPulse}) << "not readable now";
    t.facts.unreadableConnections.clear();
    EXPECT_EQ(t.read(shown), std::vector<pid_t>{55}) << "readable again";

    const int reads = t.facts.reads;
    EXPECT_EQ(t.read(shown), std::vector<pid_t>{55});
    EXPECT_EQ(t.facts.reads, reads) << "nothing changed, nothing read";

    // A second client says it is 55 too, as it appears: both are judged again.
    t.ledger.changed(claiming(2, kPulse, 55, "pacat"));
    shown.clients.push_back(claiming(2, kPulse, 55, "pacat"));
    EXPECT_EQ(t.read(shown), std::vector<pid_t>{kPulse});
}

// As a client appears or changes, while it is connected, every connected
// client's claim of the same process is judged with all of them as its
// claimants; as one goes, the others are judged again without it. What was
// judged last stands once a client has gone (one that recorded for a moment),
// and a check that could not be made changes nothing.
TEST(ClientLedger, AClaimJudgedWhileItsClientIsConnectedStandsOnceItHasGone) {
    struct Case {
        const char* what;
        std::function<void(Ledger&)> events;
        std::vector<pid_t> reported; // the first client's stream, read once it has gone
    };
    const auto told = [](Ledger& t, std::uint64_t client, std::string binary = "pacat") {
        t.ledger.changed(claiming(client, kPulse, 55, std::move(binary)));
    };
    for (const auto& c : std::vector<Case>{
             {"its claim held", [&](Ledger& t) { told(t, 1); }, {55}},
             {"never told while connected", [](Ledger&) {}, {kPulse}},
             {"another client claiming the same process, one connection",
              [&](Ledger& t) {
                  told(t, 1);
                  told(t, 2);
              },
              {kPulse}},
             {"... which went again before the first left",
              [&](Ledger& t) {
                  told(t, 1);
                  told(t, 2);
                  t.ledger.gone(2);
              },
              {55}},
             {"another client claiming it with another binary, two connections",
              [&](Ledger& t) {
                  t.facts.connections[{55, kPulse}] = 2;
                  told(t, 1);
                  told(t, 2, "pw-cat");
              },
              {55}},
             {"held, then a check that could not be made",
              [&](Ledger& t) {
                  told(t, 1);
                  t.facts.unreadableConnections = {55};
                  told(t, 2);
              },
              {55}},
             {"held, then failed: as last judged",
              [&](Ledger& t) {
                  told(t, 1);
                  t.facts.connections[{55, kPulse}] = 0;
                  told(t, 1);
              },
              {kPulse}},
             {"a claim of a process that has ended: no verdict",
              [&](Ledger& t) {
                  t.facts.dead = {55};
                  told(t, 1);
                  t.facts.dead.clear();
              },
              {kPulse}},
         }) {
        Ledger t;
        t.facts.executables = {{55, "pacat"}};
        t.facts.connections[{55, kPulse}] = 1;
        c.events(t);
        t.ledger.gone(1);
        auto gone = claiming(1, kPulse, 55, "pacat");
        gone.gone = true;
        t.facts.connections[{55, kPulse}] = 0; // its connection closed with it
        EXPECT_EQ(t.read(picture({gone}, 1, kDaemon)), c.reported) << c.what;
    }
}

// A pulse client that records for a moment on a connection of its own may
// have closed it before its claim is told (the claim comes in a round trip
// after the client's first word). Its connection is taken at its first word:
// the one connection the server has accepted since, and who held its client
// end then. A claim holds by such a connection, closed since, only where the
// claimed process held it; whatever cannot be told apart counts for nothing.
TEST(ClientLedger, AShortClientIsJudgedByWhoHeldItsConnectionAsItAppeared) {
    using Accepted = std::vector<AcceptedConnection>;
    const Accepted before{{900, 100}};
    struct Case {
        const char* what;
        Accepted asItAppeared;
        pid_t holder; // of 101, as it appeared
        Accepted asItIsJudged;
        bool anotherClientOf55 = false; // 55 has a client of its own, claiming it, connected
        pid_t reported;
        std::map<ino_t, pid_t> makers = {}; // by the server's end: the kernel's credentials (none: not readable)
    };
    for (const auto& c : std::vector<Case>{
             {"held by the claimed process, closed since",
              {{900, 100}, {901, 101}},
              55,
              {{900, 100}, {901, 0}},
              false,
              55},
             {"... and the server's end closed too", {{900, 100}, {901, 101}}, 55, before, false, 55},
             {"held by another process", {{900, 100}, {901, 101}}, 66, before, false, kPulse},
             {"two new connections at once: neither can be told",
              {{900, 100}, {901, 101}, {902, 102}},
              55,
              before,
              false,
              kPulse},
             {"closed before it could be looked at, beside a new one held by the claimed process",
              {{900, 100}, {901, 0}, {902, 101}},
              55,
              before,
              false,
              kPulse},
             {"held by the claimed process, and passed on: still open",
              {{900, 100}, {901, 101}},
              55,
              {{900, 100}, {901, 101}},
              false,
              kPulse},
             {"a liar's, beside the claimed process's own client", {{900, 100}, {901, 101}}, 66, before, true, kPulse},
             {"the claimed process's own, beside its other client", {{900, 100}, {901, 101}}, 55, before, true, 55},
             // By the kernel's credentials of each new connection, read through the server's end.
             {"made by the claimed process, closed before it could be looked at",
              {{900, 100}, {901, 0}},
              0,
              before,
              false,
              55,
              {{901, 55}}},
             {"several new, all made by the claimed process (a probe after a probe)",
              {{900, 100}, {901, 0}, {902, 102}},
              0,
              before,
              false,
              55,
              {{901, 55}, {902, 55}}},
             {"several new, made by two processes",
              {{900, 100}, {901, 0}, {902, 102}},
              0,
              before,
              false,
              kPulse,
              {{901, 55}, {902, 66}}},
             {"made by another process, held by the claimed one since",
              {{900, 100}, {901, 101}},
              55,
              before,
              false,
              kPulse,
              {{901, 66}}},
         }) {
        Ledger t;
        t.facts.executables = {{55, "capture_client"}};
        t.facts.serverEnds[kPulse] = before;
        t.read(picture({claiming(1, kPulse, 60, "other")}, 0)); // the connections as a read finds them
        t.facts.serverEnds[kPulse] = c.asItAppeared;
        t.facts.endHolders = {{101, c.holder}, {102, 70}};
        t.facts.makers = c.makers;
        t.ledger.appeared(claiming(2, kPulse, std::nullopt, ""));
        t.facts.serverEnds[kPulse] = c.asItIsJudged;
        t.facts.connections[{55, kPulse}] = c.anotherClientOf55 ? 1 : 0;
        if (c.anotherClientOf55) t.ledger.changed(claiming(3, kPulse, 55, "capture_client"));
        t.ledger.changed(claiming(2, kPulse, 55, "capture_client"));
        t.ledger.gone(2);
        auto gone = claiming(2, kPulse, 55, "capture_client");
        gone.gone = true;
        EXPECT_EQ(t.read(picture({gone}, 1, kDaemon)), std::vector<pid_t>{c.reported}) << c.what;
    }
}

// A client that recorded and left just before the tool first looked: the
// server still shows its stream, and still holds the connection the client
// closed. The kernel's credentials of that connection tell who made it.
TEST(ClientLedger, AClientThatLeftBeforeTheFirstLookIsJudgedByWhoMadeItsConnection) {
    struct Case {
        const char* what;
        std::map<ino_t, pid_t> makers;
        pid_t reported;
    };
    for (const auto& c : std::vector<Case>{
             {"made by the claimed process", {{900, 55}}, 55},
             {"made by another process", {{900, 66}}, kPulse},
             {"its maker cannot be read", {}, kPulse},
         }) {
        Ledger t;
        t.facts.executables = {{55, "capture_client"}};
        t.facts.serverEnds[kPulse] = {{900, 0}};
        t.facts.makers = c.makers;
        const auto client = claiming(1, kPulse, 55, "capture_client");
        t.ledger.appeared(client);
        EXPECT_EQ(t.read(picture({client}, 1, kDaemon)), std::vector<pid_t>{c.reported}) << c.what;
    }
}

// A client that recorded for a moment and went before the server said what
// it claims: the connection taken as it appeared tells who made it.
TEST(ClientLedger, AClientGoneBeforeItsClaimIsWhoMadeItsConnection) {
    struct Case {
        const char* what;
        std::set<pid_t> dead;
        pid_t reported;
    };
    for (const auto& c : std::vector<Case>{
             {"its maker lives", {}, 55},
             {"its maker has ended", {55}, kPulse},
         }) {
        Ledger t;
        t.facts.executables = {{55, "capture_client"}, {77, "other"}};
        t.facts.connections[{77, kPulse}] = 1;
        t.facts.serverEnds[kPulse] = {};
        t.read(picture({claiming(2, kPulse, 77, "other")}, 0, kDaemon)); // the server's connections known
        t.facts.serverEnds[kPulse] = {{900, 901}};
        t.facts.makers = {{900, 55}};
        const auto unclaimed = claiming(1, kPulse, std::nullopt, "");
        t.ledger.appeared(unclaimed);
        t.facts.serverEnds[kPulse] = {};
        t.facts.dead = c.dead;
        t.ledger.gone(1);
        auto gone = unclaimed;
        gone.gone = true;
        EXPECT_EQ(t.read(picture({gone}, 1, kDaemon)), std::vector<pid_t>{c.reported}) << c.what;
    }
}

// A recorder that made its connection and left it to a child (as it ends):
// the connection it was seen making as the client appeared counts for its
// claim, though it holds it no more. One made by another process does not.
TEST(ClientLedger, AConnectionHandedToAChildCountsForTheClaimOfItsMaker) {
    for (const auto& [maker, reported] : std::vector<std::pair<pid_t, pid_t>>{{55, 55}, {66, kPulse}}) {
        Ledger t;
        t.facts.executables = {{55, "rec"}, {56, "rec"}, {66, "other"}};
        t.facts.serverEnds[kPulse] = {};
        t.read(picture({claiming(2, kPulse, 66, "other")}, 0, kDaemon)); // the server's connections known
        t.facts.serverEnds[kPulse] = {{900, 901}};
        t.facts.makers = {{900, maker}};
        t.facts.endHolders = {{901, 56}}; // the child holds it
        t.ledger.appeared(claiming(1, kPulse, std::nullopt, ""));
        t.ledger.changed(claiming(1, kPulse, 55, "rec"));
        EXPECT_EQ(t.read(picture({claiming(1, kPulse, 55, "rec")}, 1, kDaemon)), std::vector<pid_t>{reported})
            << "made by " << maker;
    }
}

// A recorder that passes its connection to a helper it claims to be: told of
// before the helper has taken the connection (in flight, it is in nobody's
// descriptors), the claim fails. A failed verdict is not kept: the read judges
// it again by what the helper holds then.
TEST(ClientLedger, AClaimThatFailedIsJudgedAgainAtTheRead) {
    for (const auto& [taken, reported] : std::vector<std::pair<std::size_t, pid_t>>{{1, 56}, {0, kPulse}}) {
        Ledger t;
        t.facts.executables = {{55, "rec"}, {56, "rec"}};
        t.facts.connections[{55, kPulse}] = 1;
        t.ledger.changed(claiming(1, kPulse, 56, "rec")); // the helper holds nothing yet
        t.facts.connections[{56, kPulse}] = taken;
        EXPECT_EQ(t.read(picture({claiming(1, kPulse, 56, "rec")}, 1, kDaemon)), std::vector<pid_t>{reported})
            << (taken ? "taken before the read" : "never taken");
    }
}

// A claim judged while the connection was on its way to the claimed process
// (passed over a socket), which ended before a read could judge it again:
// the stream is who holds the connection now; nobody: the server's. Once its
// holder was seen, a connection nobody holds is going away.
TEST(ClientLedger, AFailedClaimWhoseProcessEndedIsWhoHoldsTheConnection) {
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "held by the claimant's own process" : "held by nobody");
        Ledger t;
        t.facts.executables = {{55, "rec"}, {56, "rec"}};
        t.facts.connections[{55, kPulse}] = 1;
        const auto client = claiming(1, kPulse, 56, "rec");
        t.ledger.changed(client); // 56 holds nothing yet
        t.facts.dead = {56};
        t.facts.holders[kPulse] = {{held ? std::vector<pid_t>{55} : std::vector<pid_t>{}}, {}};
        const auto shown = picture({client}, 1, kDaemon);
        EXPECT_EQ(t.read(shown, kStart), std::vector<pid_t>{held ? 55 : kPulse});
        t.facts.dead = {55, 56};
        t.facts.holders[kPulse] = {};
        EXPECT_EQ(t.read(shown, kStart + 10ms), held ? std::vector<pid_t>{} : std::vector<pid_t>{kPulse});
    }
}

// A client killed while it records leaves its stream behind for a moment:
// its claim held while it was connected, and its process has ended, so the
// stream is no recorder's, and not the server's either.
TEST(ClientLedger, AKilledProcessLeavesNothingReported) {
    Ledger t;
    t.facts.executables = {{55, "rec"}};
    t.facts.connections[{55, kPulse}] = 1;
    t.ledger.changed(claiming(1, kPulse, 55, "rec"));
    t.facts.dead = {55};
    t.ledger.gone(1);
    auto gone = claiming(1, kPulse, 55, "rec");
    gone.gone = true;
    EXPECT_EQ(t.read(picture({gone}, 1, kDaemon)), std::vector<pid_t>{});
    // A claim that failed when its client was told of is a liar's: its stream is the server's.
    Ledger liar;
    liar.facts.executables = {{55, "rec"}};
    liar.ledger.changed(claiming(1, kPulse, 55, "rec"));
    liar.facts.dead = {55};
    liar.ledger.gone(1);
    EXPECT_EQ(liar.read(picture({gone}, 1, kDaemon)), std::vector<pid_t>{kPulse});
}

TEST(ClientLedger, OneObjectPerLiveProcess) {
    Ledger t;
    auto shown = picture({native(1, 30), native(2, 30)}, 2);
    shown.capturing.push_back(serverStream(10));
    EXPECT_EQ(t.read(shown), (std::vector<pid_t>{10, 30}));
}

// A client killed a moment ago leaves its stream behind for as long as its
// server takes to notice, however long that is: its process is not reported,
// under any name, while no live process holds a connection unaccounted for.
// One held where the tool cannot look goes to the server.
TEST(ClientLedger, AClientWhoseProcessEndedIsGoingAway) {
    for (bool pulse : {false, true}) {
        SCOPED_TRACE(pulse ? "pulse client" : "native client");
        Ledger t;
        t.facts.executables = {{55, "rec"}};
        t.facts.connections[{55, kPulse}] = 1;
        auto shown = picture({pulse ? claiming(1, kPulse, 55, "rec") : native(1, 55)}, 1, 10);
        EXPECT_EQ(t.read(shown, kStart), std::vector<pid_t>{55});

        t.facts.dead = {55};
        t.facts.executables.clear();
        EXPECT_EQ(t.read(shown, kStart + 10ms), std::vector<pid_t>{});
        EXPECT_EQ(t.read(shown, kStart + 10ms + 10 * ClientLedger::kGoingAway), std::vector<pid_t>{});
        EXPECT_EQ(t.ledger.lookAgainAt(), std::nullopt);
        t.facts.holders[pulse ? kPulse : 10] = {{{}}, {}};
        EXPECT_EQ(t.read(shown, kStart + 20ms + 10 * ClientLedger::kGoingAway),
                  std::vector<pid_t>{pulse ? kPulse : 10});
    }
    // A claim that never held is a live client's lie: reported at once, also
    // when the pid it names is a dead one (which would otherwise pass for a
    // client going away).
    for (bool claimsTheDead : {false, true}) {
        SCOPED_TRACE(claimsTheDead ? "claims a dead pid" : "claims a live pid");
        Ledger t;
        if (claimsTheDead) t.facts.dead = {66};
        auto shown = picture({claiming(2, kPulse, 66, "rec")}, 1);
        EXPECT_EQ(t.read(shown, kStart), std::vector<pid_t>{kPulse});
        EXPECT_EQ(t.read(shown, kStart + 10ms), std::vector<pid_t>{kPulse});
    }
}

// A process seen capturing stays for kHold after it was last seen, so that
// one that captures in bursts stays in the set; a read comes when the hold
// ends. Seen means in a read, or in the same picture confirmed later.
TEST(ClientLedger, AProcessSeenCapturingIsHeldForAMoment) {
    const auto t0 = kStart;
    const auto hold = ClientLedger::kHold;
    Ledger t;
    const auto recording = picture({native(1, 30)}, 1), nobody = picture({native(1, 30)}, 0);

    EXPECT_EQ(t.read(recording, t0), std::vector<pid_t>{30});
    EXPECT_EQ(t.ledger.lookAgainAt(), std::nullopt);
    // Bursts closer together than the hold: never out of the set.
    EXPECT_EQ(t.read(nobody, t0 + hold / 2), std::vector<pid_t>{30});
    EXPECT_EQ(t.ledger.lookAgainAt(), t0 + hold);
    EXPECT_EQ(t.read(recording, t0 + hold - 1ms), std::vector<pid_t>{30});
    EXPECT_EQ(t.read(nobody, t0 + hold + 1ms), std::vector<pid_t>{30});
    EXPECT_EQ(t.ledger.lookAgainAt(), t0 + 2 * hold - 1ms);
    // Its hold over: gone, and nothing more to look at.
    EXPECT_EQ(t.read(nobody, t0 + 2 * hold - 1ms), std::vector<pid_t>{});
    EXPECT_EQ(t.ledger.lookAgainAt(), std::nullopt);

    // Capturing all along, as reads that found the same picture confirmed:
    // held from the last of them.
    EXPECT_EQ(t.read(recording, t0 + 10s), std::vector<pid_t>{30});
    t.ledger.stillSeen(t0 + 20s);
    EXPECT_EQ(t.read(nobody, t0 + 20s + hold - 1ms), std::vector<pid_t>{30});
    EXPECT_EQ(t.read(nobody, t0 + 20s + hold), std::vector<pid_t>{});

    // A process that has ended is not held.
    EXPECT_EQ(t.read(recording, t0 + 30s), std::vector<pid_t>{30});
    t.facts.dead = {30};
    EXPECT_EQ(t.read(nobody, t0 + 30s + 1ms), std::vector<pid_t>{});
    EXPECT_EQ(t.ledger.lookAgainAt(), std::nullopt);
}

// A Flatpak app's pulse client claims its pid in its sandbox (2 for the
// first process of every app), which names another process here, or none: it
// is mapped to the processes that are that pid in a sandbox, run what it
// names and hold a connection to the pulse server, picked by the app id it
// states when that names exactly one of them; never by the number alone.
TEST(ClientLedger, ASandboxedPulseClaimMapsToProcessesOfItsSandbox) {
    struct Claimant {
        std::uint64_t client;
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
        Ledger t;
        t.facts.executables = {{2, "kthreadd"}, {8124, "pacat"}, {8127, "pacat"}, {8125, "pw-cat"}};
        t.facts.sandboxAppIds = {{8124, "org.a"}, {8127, "org.b"}, {8125, "org.c"}};
        t.facts.connections = {{{8124, kPulse}, 1}, {{8127, kPulse}, 1}};
        t.facts.innerPids[2] = c.sandboxed;
        std::vector<ServerClient> clients;
        for (const auto& claimant : c.claimants)
            clients.push_back(claiming(claimant.client, kPulse, 2, claimant.binary, claimant.appId));
        EXPECT_EQ(t.read(picture(clients, 1)), c.reportedAs) << c.what;
    }
}

TEST(ClientLedger, ASandboxedClaimIsKeptWhileItsProcessLives) {
    Ledger t;
    t.facts.executables = {{8124, "pacat"}};
    t.facts.connections = {{{8124, kPulse}, 1}};
    t.facts.innerPids[2] = {8124};
    auto shown = picture({claiming(1, kPulse, 2, "pacat")}, 1, kPulse);
    EXPECT_EQ(t.read(shown, kStart), std::vector<pid_t>{8124});
    EXPECT_EQ(t.facts.sandboxLooks, 1);
    EXPECT_EQ(t.read(shown, kStart + 10ms), std::vector<pid_t>{8124}); // read again, the same clients
    EXPECT_EQ(t.facts.sandboxLooks, 1) << "no sandbox looked for again";
    // Its process ends before its client goes: going away, not the server's.
    t.facts.dead = {8124};
    EXPECT_EQ(t.read(shown, kStart + 20ms), std::vector<pid_t>{});
}

// Inside a sandbox, the server's processes cannot be seen: a claim holds by
// the socket file its connections came through; any other client is named by
// the server's word, with no pid to leave it out by.
TEST(ClientLedger, InsideASandboxAClaimHoldsByTheServersSocketFile) {
    const SocketFile pulse{100, 1}, native{200, 1};
    std::uint64_t clients = 0;
    auto claimed = [&](pid_t pid, std::string binary, SocketFile via, std::string appId = "") {
        ServerClient client = claiming(++clients, 0, pid, std::move(binary), std::move(appId));
        client.via = via;
        return client;
    };
    Ledger t;
    t.facts.executables = {{3, "parecord"}, {4, "sh"}, {7, "capture_client"}};
    t.facts.through = {{{3, 100}, 1}, {{7, 200}, 1}};
    auto shown = picture(
        {
            claimed(3, "parecord", pulse, "org.example.Meeting"), // its own, through the pulse socket
            claimed(7, "capture_client", pulse),                  // its connection came another way
            claimed(22934, "pw-cat", native),                     // outside: no such process here
            claimed(4, "firefox", pulse, "org.mozilla.firefox"),  // a binary that pid 4 does not run
        },
        4);
    shown.capturing.push_back(serverStream(0));
    shown.serverOutside = true;
    const auto reported = t.ledger.read(&shown, {}, kStart)[static_cast<std::size_t>(Medium::Audio)];
    std::vector<pid_t> pids;
    for (const auto& [pid, object] : reported.processes) pids.push_back(pid);
    EXPECT_EQ(pids, std::vector<pid_t>{3});
    auto stated = reported.namedOnly;
    std::sort(stated.begin(), stated.end());
    EXPECT_EQ(stated, (std::vector<std::string>{"capture_client", "org.mozilla.firefox", "pipewire", "pw-cat"}));
}

// A client's stream is named as its server names the client: the app id it
// states, the executable it states, its application's name, the stream's own.
TEST(ClientLedger, WhereNoProcessCanBeNamedTheServersWordNamesIt) {
    struct Case {
        const char* what;
        ClientClaim claim;
        std::string applicationName, stream, named;
    };
    for (const auto& c : std::vector<Case>{
             {"an app id", {std::nullopt, "pw-cat", "org.example.A"}, "Recorder", "n", "org.example.A"},
             {"an executable", {std::nullopt, "pw-cat", ""}, "Recorder", "n", "pw-cat"},
             {"an application name", {}, "Recorder", "n", "Recorder"},
             {"a stream's name", {}, "", "Record Stream", "Record Stream"},
             {"nothing", {}, "", "", "pipewire"},
         }) {
        Ledger t;
        ServerClient client{1, ServerClient::Word::Claim, 0, c.claim, c.applicationName};
        auto shown = picture({client}, 1);
        shown.capturing[0].name = c.stream;
        const auto reported = t.ledger.read(&shown, {}, kStart)[static_cast<std::size_t>(Medium::Audio)];
        EXPECT_EQ(reported.namedOnly, std::vector<std::string>{c.named}) << c.what;
    }
}

// A camera the server holds with no graph to tell who films through it (the
// snapshot leaves it out where one does) is the server's use, beside its
// other holders.
TEST(ClientLedger, ACameraTheServerHoldsIsItsUse) {
    Ledger t;
    KernelEvidence kernel;
    kernel.devices = {{Medium::Camera, "video:vivid", {kDaemon, 43}}};
    const auto shown = picture({}, 0, kDaemon);
    const auto reported = t.ledger.read(&shown, kernel, kStart)[static_cast<std::size_t>(Medium::Camera)];
    std::vector<pid_t> pids;
    for (const auto& [pid, object] : reported.processes) pids.push_back(pid);
    EXPECT_EQ(pids, (std::vector<pid_t>{kDaemon, 43}));
}

// What the kernel shows beside the server: every process holding a capture
// device open (the server's own process left to its graph), a device whose
// holders cannot be named under its own name, and a look at the server's
// memory through /proc as the server's.
TEST(ClientLedger, WhatTheKernelShowsBesideTheServer) {
    Ledger t;
    KernelEvidence kernel;
    kernel.devices = {{Medium::Audio, "hw:Loopback,0", {kDaemon, 41}},
                      {Medium::Audio, "hw:Loopback,1", {}},
                      {Medium::Audio, "hw:Loopback,1", {}}};
    kernel.memoryHolders = {42};
    kernel.memoryOpened = true;
    const auto shown = picture({}, 0, kDaemon);
    const auto reported = t.ledger.read(&shown, kernel, kStart)[static_cast<std::size_t>(Medium::Audio)];
    std::vector<pid_t> pids;
    for (const auto& [pid, object] : reported.processes) pids.push_back(pid);
    EXPECT_EQ(pids, (std::vector<pid_t>{kDaemon, 41, 42}));
    EXPECT_EQ(reported.namedOnly, std::vector<std::string>{"hw:Loopback,1"});
    // A holder that has ended is going away for a moment, then the server's
    // (held a moment still for the open of its memory).
    t.facts.dead = {41};
    kernel.memoryOpened = false;
    EXPECT_EQ(t.read(shown, kStart + 10ms, kernel), (std::vector<pid_t>{kDaemon, 42}));
    EXPECT_EQ(t.read(shown, kStart + 10ms + ClientLedger::kGoingAway, kernel), (std::vector<pid_t>{kDaemon, 42}));
    // Without a server the kernel's view stands alone.
    EXPECT_EQ(t.ledger.read(nullptr, {{{Medium::Audio, "hw:Loopback,0", {43}}}}, kStart + 10s)[0].processes.count(43),
              1u);
}

// The records are the server's clients as it told of them: told afresh by
// each picture, forgotten once gone and read, and all of them with a lost
// connection. What a read would find changed is told by the generation.
TEST(ClientLedger, RecordsLastAsLongAsTheirClients) {
    Ledger t;
    t.facts.executables = {{55, "rec"}};
    t.facts.connections[{55, kPulse}] = 1;
    const auto before = t.changes.value();
    t.ledger.changed(claiming(1, kPulse, 55, "rec"));
    EXPECT_NE(t.changes.value(), before) << "a client told";
    auto shown = picture({claiming(1, kPulse, 55, "rec")}, 1);
    EXPECT_EQ(t.read(shown), std::vector<pid_t>{55});
    const auto afterRead = t.changes.value();
    EXPECT_EQ(t.read(shown), std::vector<pid_t>{55});
    EXPECT_EQ(t.changes.value(), afterRead) << "a read of what is known changes nothing";

    // Lost with its connection: a client of the next one is told anew.
    t.ledger.lost();
    t.facts.connections[{55, kPulse}] = 0;
    EXPECT_EQ(t.read(shown), std::vector<pid_t>{kPulse});

    // Gone by its server's word, and listed again by a read made before that
    // word came: gone for good.
    t.ledger.changed(claiming(2, kPulse, 56, "rec"));
    t.ledger.gone(2);
    auto late = picture({claiming(2, kPulse, 56, "rec")}, 1);
    EXPECT_EQ(t.read(late), std::vector<pid_t>{kPulse});
}

} // namespace
