// A connection is judged by who holds it, not by who opened it; a pulse
// client that has gone is judged by what held while it was connected. The
// kernel's facts are played by a fake.

#include <gtest/gtest.h>

#include <unistd.h>

#include "handed_on.hpp"
#include "ledger_fixture.hpp"

using namespace tarnlow::os;
using namespace tarnlow::os::testing;

namespace {

using namespace std::chrono_literals;
constexpr pid_t kDaemon = 10;
constexpr pid_t kPulse = 20;
const auto kStart = ClientLedger::Clock::time_point{} + 1h;

TEST(HandedOn, EachProcessAccountsForAsManyConnectionsAsItIsClients) {
    struct Case {
        const char* what;
        ConnectionHolders connections;
        std::map<pid_t, std::size_t> clients;
        std::vector<pid_t> holders;
        bool unseen;
    };
    for (const auto& c : std::vector<Case>{
             {"every holder a client", {{{30}, {31}}, {}}, {{30, 1}, {31, 1}}, {}, false},
             {"a connection opened by a child that exited", {{{30}, {31}}, {}}, {{30, 1}}, {31}, false},
             {"two connections, one client", {{{30}, {30}}, {}}, {{30, 1}}, {30}, false},
             {"shared by fork: the parent accounts for it", {{{30, 32}}, {}}, {{30, 1}}, {}, false},
             {"shared by fork, and one connection more", {{{30, 32}, {30}}, {}}, {{30, 1}}, {30, 32}, false},
             {"held where nobody can look, by a client there", {{{}}, {40}}, {{40, 1}}, {}, false},
             {"held where nobody can look, no client there", {{{}}, {40}}, {{30, 1}}, {}, true},
             {"a client there, and one connection too many", {{{}, {}}, {40}}, {{40, 1}}, {}, true},
         }) {
        auto handedOn = handedOnHolders(c.connections, c.clients);
        EXPECT_EQ(handedOn.holders, c.holders) << c.what;
        EXPECT_EQ(handedOn.unseen, c.unseen) << c.what;
    }
}

ServerClient pulseClient(std::uint64_t client, pid_t claimed) { return claiming(client, kPulse, claimed, "rec"); }

// A native client whose process (55) has exited while its stream runs: who
// holds the daemon's connections decides, before any grace.
TEST(HandedOn, AConnectionWhoseProcessExitedIsJudgedByWhoHoldsItNow) {
    struct Case {
        const char* what;
        ConnectionHolders connections;
        bool seenAlive; // when its client appeared
        bool gone;
        std::vector<pid_t> now;        // reported at once
        std::vector<pid_t> afterGrace; // reported kGoingAway later
        bool unreadable = false;       // who holds the connections cannot be read
    };
    const ConnectionHolders closed{{{60}}, {}}; // only the other client's connection is open
    for (const auto& c : std::vector<Case>{
             {"closed, its process seen alive: going away", closed, true, false, {}, {}},
             {"closed, its process never seen alive: the daemon's at once", closed, false, false, {kDaemon}, {kDaemon}},
             {"handed to a process with no client of its own", {{{60}, {70}}, {}}, true, false, {70}, {70}},
             {"opened by a child that exited, kept by its parent (a client too)",
              {{{60}, {60}}, {}},
              false,
              false,
              {60},
              {60}},
             {"held where the tool cannot look", {{{60}, {}}, {80}}, true, false, {kDaemon}, {kDaemon}},
             {"who holds it cannot be read", {}, true, false, {kDaemon}, {kDaemon}, true},
             {"held by the daemon itself", {{{60}, {kDaemon}}, {}}, true, false, {kDaemon}, {kDaemon}},
             {"held by this process", {{{60}, {getpid()}}, {}}, true, false, {kDaemon}, {kDaemon}},
             {"gone with its client, seen alive: left out", {{{60}, {70}}, {}}, true, true, {}, {}},
             {"gone with its client, never seen alive: the daemon's",
              {{{60}, {70}}, {}},
              false,
              true,
              {kDaemon},
              {kDaemon}},
         }) {
        Ledger t;
        if (c.seenAlive) t.ledger.changed(native(1, 55)); // alive as its client appeared
        t.facts.dead = {55};
        t.facts.holders[kDaemon] = c.connections;
        t.facts.socketTableUnreadable = c.unreadable;
        auto shown = picture({native(1, 55), native(2, 60)}, 1, kDaemon);
        shown.clients[0].gone = c.gone;
        EXPECT_EQ(t.read(shown, kStart), c.now) << c.what;
        // A client gone is in one picture only.
        if (!c.gone) {
            EXPECT_EQ(t.read(shown, kStart + ClientLedger::kGoingAway), c.afterGrace) << c.what;
        }
    }
}

TEST(HandedOn, WhoHoldsAConnectionIsLookedForOnlyWhenAClientsProcessHasEnded) {
    Ledger t;
    auto shown = picture({native(1, 55), pulseClient(2, 56)}, 2, kDaemon);
    t.facts.executables = {{56, "rec"}};
    t.facts.connections[{56, kPulse}] = 1;
    EXPECT_EQ(t.read(shown, kStart), (std::vector<pid_t>{55, 56}));
    EXPECT_EQ(t.facts.holderScans, 0);
    // Both processes end; the connections are looked at once for each server.
    t.facts.dead = {55, 56};
    t.read(shown, kStart + 10ms);
    t.read(shown, kStart + 20ms);
    EXPECT_EQ(t.facts.holderScans, 4);
}

// A pulse client's claim of 55 held while it was connected (as it appeared),
// and 55 lives on: the stream of the client gone since is 55's.
TEST(HandedOn, APulseClientGoneIsJudgedByWhatHeldWhileItWasConnected) {
    struct Case {
        const char* what;
        bool heldWhileOpen;
        bool gone;
        bool claimedAlive;
        std::vector<pid_t> reported;
    };
    for (const auto& c : std::vector<Case>{
             {"recorded for a moment and left", true, true, true, {55}},
             {"left, its claim never held", false, true, true, {kPulse}},
             {"left, with its process", true, true, false, {}},
             // Connected: judged again as clients claiming 55 come and go;
             // held as it was last judged, failing now (its connection closing).
             {"still connected, held when last judged", true, false, true, {55}},
             {"still connected, never held", false, false, true, {kPulse}},
         }) {
        Ledger t;
        t.facts.executables = {{55, "rec"}};
        t.facts.connections[{55, kPulse}] = 1;
        if (c.heldWhileOpen) t.ledger.changed(pulseClient(1, 55)); // judged as it appeared
        if (!c.claimedAlive) t.facts.dead = {55};
        std::vector<ServerClient> clients{pulseClient(1, 55)};
        clients[0].gone = c.gone;
        if (c.gone) t.ledger.gone(1);
        if (!c.gone) clients.push_back(pulseClient(2, 55));
        const auto objects = t.objects(picture(clients, 1, kDaemon), kStart);
        std::vector<pid_t> pids;
        for (const auto& [pid, object] : objects) pids.push_back(pid);
        EXPECT_EQ(pids, c.reported) << c.what;
        if (c.reported == std::vector<pid_t>{55}) {
            EXPECT_EQ(objects.at(55).believedBinary, "rec") << c.what;
        }
    }
}

// A pulse client whose claimed process was seen holding its connection, and
// has ended, leaving the connection to another process: that one is reported.
TEST(HandedOn, APulseClientsConnectionLeftToAnotherProcess) {
    Ledger t;
    t.facts.executables = {{55, "rec"}};
    t.facts.connections[{55, kPulse}] = 1;
    auto shown = picture({pulseClient(1, 55)}, 1, kDaemon);
    EXPECT_EQ(t.read(shown, kStart), std::vector<pid_t>{55});
    t.facts.dead = {55};
    t.facts.holders[kPulse] = {{{70}}, {}};
    EXPECT_EQ(t.read(shown, kStart + 10ms), std::vector<pid_t>{70});
}

} // namespace
