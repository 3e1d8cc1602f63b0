// Who captures in a PipeWire graph: the rules on small graphs, each one a way
// a client could try to pass unseen.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include "picture_owners.hpp"
#include "pipewire_graph.hpp"

using namespace tarnlow::os;
using namespace tarnlow::os::testing;

namespace {

// The numbers only have to differ, as no process is looked up by them. Tests also use kApp + 1 and
// kApp + 2 for further applications, so these values must stay free.
constexpr pid_t kDaemon = 10;
constexpr pid_t kPulse = 20;
constexpr pid_t kApp = 30;
constexpr pid_t kSessionManager = 40;
// It lies below the first id the helpers hand out, 100, so nothing they add can replace the
// microphone.
constexpr std::uint32_t kMic = 1;

// A graph with a microphone made inside the server, and helpers to add to it.
struct Graph {
    PwGraph graph;
    // Clients, nodes and links draw from this one counter, so an id is never used for two kinds of
    // object in the same graph.
    std::uint32_t next = 100;
    std::size_t pulseConnections = 0;             // what the kernel would show for the front end
    std::map<std::uint32_t, std::string> modules; // the front end's records; none: they cannot be read
    // Counts how often the module records are asked for, so a test can check when they are read.
    // It is mutable because owners() is const and its callback changes it.
    mutable int moduleLooks = 0;

    // The microphone has no client id, like any node the server itself made, and has the null
    // sink's factory. Its class is what makes it a source.
    Graph() { graph.nodes[kMic] = PwNode{.mediaClass = "Audio/Source/Virtual", .nullSink = true, .running = true}; }

    // Adds a connection and returns its id. The secure pid is the one the server vouches for, and
    // the claimed pid and binary are only what the client states. Since the serial equals the id,
    // the returned number can be compared directly with the client of an owner.
    std::uint32_t client(std::optional<pid_t> securePid, std::optional<pid_t> claimedPid = {},
                         std::string binary = "") {
        graph.clients[next] = PwClient{next, securePid, claimedPid, std::move(binary)}; // serial = id here
        // Keeps the kernel's count in step with the pulse clients. A client with claim 55 adds
        // one, and so does one that claims nothing, but the front end's own connection, which
        // claims kPulse, adds none. Tests that want a connection nobody accounts for raise the
        // count by hand.
        if (securePid == kPulse && claimedPid != kPulse) ++pulseConnections;
        return next++;
    }
    // Only the client, the class and the running flag are overwritten, so whatever else the caller
    // sets in extra, such as a link group or a rate, is kept. A node that should not run has to go
    // through paused().
    std::uint32_t node(std::optional<std::uint32_t> client, std::string mediaClass, PwNode extra = {}) {
        extra.clientId = client;
        extra.mediaClass = std::move(mediaClass);
        extra.running = true;
        graph.nodes[next] = std::move(extra);
        return next++;
    }
    // Returns the id it was given, so that it can be wrapped around node() inside a call to
    // link().
    std::uint32_t paused(std::uint32_t node) {
        graph.nodes[node].running = false;
        return node;
    }
    void link(std::uint32_t output, std::uint32_t input, bool negotiated = true) {
        graph.links[next++] = PwLink{output, input, negotiated};
    }

    std::optional<std::vector<StreamOwner>> owners() const {
        PwServer server{kDaemon, kPulse, [this] { return std::optional<std::size_t>(pulseConnections); }, false,
                        [this](std::uint32_t index) -> std::optional<std::string> {
                            ++moduleLooks;
                            if (modules.empty()) return std::nullopt;
                            return modules.count(index) ? modules.at(index) : "";
                        }};
        auto picture = pipewirePicture(graph, server);
        if (!picture) return std::nullopt;
        auto owners = ownersOf(*picture);
        for (auto& owner : owners) {
            if (owner.kind == StreamOwner::Kind::Process) owner.client = 0;
            owner.statedName.clear(); // names: PipeWireGraph.NamesAsTheServerGivesThem
        }
        std::sort(owners.begin(), owners.end(), [](const auto& a, const auto& b) {
            return std::tie(a.pid, a.client, a.kind) < std::tie(b.pid, b.client, b.kind);
        });
        return owners;
    }
};

// Which of a process's clients a stream came by is left out of the comparison.
StreamOwner process(pid_t pid, std::string binary = "") {
    // The claimed pid stays empty even where the client made a claim, because the server's pid
    // already identifies the process. The binary is kept as stated.
    return {StreamOwner::Kind::Process, pid, 0, std::nullopt, std::move(binary)};
}
StreamOwner server(pid_t pid) { return {StreamOwner::Kind::Server, pid, 0, std::nullopt, ""}; }
// The pid is the front end's, since the connection to the server is its own. The client behind it
// is known only by its claim.
StreamOwner pulseClient(std::uint32_t client, pid_t claimed, std::string binary) {
    return {StreamOwner::Kind::PulseClient, kPulse, client, claimed, std::move(binary)};
}

// The expected owners come out of build and not from a field of their own, because a pulse
// client's id is known only once the client has been added.
struct Case {
    const char* what;
    std::function<std::vector<StreamOwner>(Graph&)> build; // returns what must be found
};

// Every case gets a fresh graph, so ids, connection counts and records do not carry over from the
// one before.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Graph g;
        auto expected = c.build(g);
        EXPECT_EQ(g.owners(), std::optional(expected)) << c.what;
    }
}

// A running node counts as capture when a negotiated link brings it audio from a source or a
// sink's monitor, whatever class it gives itself. A running node with the class of a capture
// stream counts even without a link. Paused nodes and links still negotiating do not count.
TEST(PipeWireGraph, CaptureIsWhatTheGraphShowsWhateverTheClientDeclares) {
    check({
        {"a recorder linked from the microphone",
         [](Graph& g) {
             // The client claims pid 999, yet process 30 is expected: the claim does not matter
             // where the server's own pid names the process.
             g.link(kMic, g.node(g.client(kApp, 999, "liar"), "Stream/Input/Audio"));
             return std::vector{process(kApp, "liar")};
         }},
        {"a JACK client: no class at all",
         [](Graph& g) {
             g.link(kMic, g.node(g.client(kApp), ""));
             return std::vector{process(kApp)};
         }},
        {"a recorder that calls itself a sink",
         [](Graph& g) {
             g.link(kMic, g.node(g.client(kApp), "Audio/Sink"));
             return std::vector{process(kApp)};
         }},
        {"a recorder of a sink's monitor",
         [](Graph& g) {
             // Nothing plays into this sink, and reading its monitor is capture all the same.
             auto sink = g.node(std::nullopt, "Audio/Sink", {.nullSink = true});
             g.link(sink, g.node(g.client(kApp), "Video/Whatever"));
             return std::vector{process(kApp)};
         }},
        {"a capture stream the graph does not show linked yet",
         [](Graph& g) {
             g.node(g.client(kApp), "Stream/Input/Audio");
             return std::vector{process(kApp)};
         }},
        {"not running: paused, or corked",
         [](Graph& g) {
             g.link(kMic, g.paused(g.node(g.client(kApp), "Stream/Input/Audio")));
             return std::vector<StreamOwner>{};
         }},
        {"a link still negotiating carries nothing",
         [](Graph& g) {
             g.link(kMic, g.node(g.client(kApp), ""), false);
             return std::vector<StreamOwner>{};
         }},
        {"audio from a player is not capture",
         [](Graph& g) {
             // The link joins two applications directly with no source in between, so the
             // receiver's empty class raises nothing.
             g.link(g.node(g.client(kApp + 1), "Stream/Output/Audio"), g.node(g.client(kApp), ""));
             return std::vector<StreamOwner>{};
         }},
        {"a device fed from the microphone is its owner's capture",
         [](Graph& g) {
             g.link(kMic, g.node(g.client(kSessionManager), "Audio/Sink"));
             return std::vector{process(kSessionManager)};
         }},
    });
}

// Peak mode is believed only where the front end does the resampling, because the client then
// receives nothing but the low-rate peaks. The rate the server set up has to confirm it, and an
// unknown rate counts as full audio.
TEST(PipeWireGraph, LevelMetersOnlyByWhatTheServerSetUp) {
    auto meter = [](std::optional<std::uint32_t> rate) { return PwNode{.peakMode = true, .rate = rate}; };
    check({
        {"a pulse level meter at 25 Hz",
         [&](Graph& g) {
             g.link(kMic, g.node(g.client(kPulse, 55, "pavucontrol"), "Stream/Input/Audio", meter(25)));
             return std::vector<StreamOwner>{};
         }},
        {"the meter's flags on a full-rate stream",
         [&](Graph& g) {
             auto client = g.client(kPulse, 55, "pacat");
             // The same flag with a rate of 48000 is reported, so the flag by itself exempts
             // nobody.
             g.link(kMic, g.node(client, "Stream/Input/Audio", meter(48000)));
             return std::vector{pulseClient(client, 55, "pacat")};
         }},
        {"a meter whose format is not known yet",
         [&](Graph& g) {
             auto client = g.client(kPulse, 55, "pacat");
             g.link(kMic, g.node(client, "Stream/Input/Audio", meter(std::nullopt)));
             return std::vector{pulseClient(client, 55, "pacat")};
         }},
        {"a native stream converts in its own process: it gets the audio",
         [&](Graph& g) {
             g.link(kMic, g.node(g.client(kApp), "Stream/Input/Audio", meter(25)));
             return std::vector{process(kApp)};
         }},
    });
}

TEST(PipeWireGraph, PulseClientsAreKnownByTheirConnection) {
    check({
        {"whatever it calls its API",
         [](Graph& g) {
             auto client = g.client(kPulse, 55, "pacat");
             g.link(kMic, g.node(client, "Stream/Input/Audio"));
             return std::vector{pulseClient(client, 55, "pacat")};
         }},
        {"a claim of nothing",
         [](Graph& g) {
             auto client = g.client(kPulse);
             g.link(kMic, g.node(client, "Stream/Input/Audio"));
             return std::vector{StreamOwner{StreamOwner::Kind::PulseClient, kPulse, client, std::nullopt, ""}};
         }},
    });
    Graph g;
    auto a = g.client(kPulse, 55), b = g.client(kPulse, 56), front = g.client(kPulse, kPulse);
    g.client(kApp, 57);
    auto picture = pipewirePicture(g.graph, {kDaemon, kPulse, nullptr});
    ASSERT_TRUE(picture);
    auto claims = claimsOf(*picture);
    std::sort(claims.begin(), claims.end(), [](const auto& x, const auto& y) { return x.client < y.client; });
    EXPECT_EQ(claims, (std::vector<PulseClaim>{{a, 55}, {b, 56}, {front, kPulse}}));
}

// Every client is in the picture, those gone since the last one marked so: a
// client gone claims nothing and accounts for no connection.
TEST(PipeWireGraph, ClientsAsTheGraphHasThem) {
    Graph g;
    auto app = g.client(kApp, kApp, "rec");
    auto pulse = g.client(kPulse, 55, "pacat");
    auto left = g.client(kPulse, 56, "pacat");
    g.graph.clients[left].gone = true;
    for (auto client : {app, pulse, left}) g.link(kMic, g.node(client, "Stream/Input/Audio"));
    auto picture = pipewirePicture(g.graph, {kDaemon, kPulse, nullptr});
    ASSERT_TRUE(picture);
    std::map<std::uint64_t, bool> gone; // by client
    for (const auto& owner : ownersOf(*picture)) gone[owner.client] = owner.gone;
    EXPECT_EQ(gone, (std::map<std::uint64_t, bool>{{app, false}, {pulse, false}, {left, true}}));
    EXPECT_EQ(picture->clients.size(), 3u);
    EXPECT_EQ(claimsOf(*picture), (std::vector<PulseClaim>{{pulse, 55, "pacat", ""}}));
    EXPECT_EQ(connectionsOf(*picture),
              (std::vector<std::pair<pid_t, pid_t>>{{kDaemon, kPulse}, {kDaemon, kApp}, {kPulse, 55}}));
}

// A capture stream of a server is left out only if its audio can be followed to a place inside the
// server. That takes a playback stream in the same link group, and everything fed by that stream
// is then looked at in turn. If the trail leads to an application, the application is reported,
// and if it cannot be followed, the server is.
TEST(PipeWireGraph, TheServersCaptureIsExemptOnlyWhileItStaysInside) {
    // A loopback: a capture stream and a playback stream of one connection,
    // in one link group.
    auto loopback = [](Graph& g, std::uint32_t client) {
        auto capture = g.node(client, "Stream/Input/Audio", {.linkGroup = "lb"});
        auto playback = g.node(client, "Stream/Output/Audio", {.linkGroup = "lb"});
        g.link(kMic, capture);
        // The playback side is returned unlinked, so each case decides where the captured audio
        // goes.
        return playback;
    };
    check({
        {"the daemon's loopback into a null sink of its own",
         [&](Graph& g) {
             g.link(loopback(g, g.client(kDaemon, kDaemon)), g.node(std::nullopt, "Audio/Sink", {.nullSink = true}));
             return std::vector<StreamOwner>{};
         }},
        {"the daemon's loopback into an application's node: the application captures",
         [&](Graph& g) {
             g.link(loopback(g, g.client(kDaemon, kDaemon)), g.node(g.client(kApp), "Audio/Sink"));
             return std::vector{process(kApp)};
         }},
        {"... and through a second filter",
         [&](Graph& g) {
             auto daemon = g.client(kDaemon, kDaemon);
             auto second = g.node(daemon, "Audio/Sink", {.linkGroup = "f"});
             auto out = g.node(daemon, "Stream/Output/Audio", {.linkGroup = "f"});
             // The path is microphone, capture and playback of "lb", sink and output of "f", then
             // the application. Both link groups have to be crossed to find the reader.
             g.link(loopback(g, daemon), second);
             g.link(out, g.node(g.client(kApp), ""));
             return std::vector{process(kApp)};
         }},
        {"... and into a node left behind by its client that is not a null sink",
         [&](Graph& g) {
             // The same shape as the first case but without the null sink flag. The node has no
             // client to name and nothing shows where its audio goes, so the daemon is reported.
             g.link(loopback(g, g.client(kDaemon, kDaemon)), g.node(std::nullopt, "Audio/Sink"));
             return std::vector{server(kDaemon)};
         }},
        {"a capture of the daemon's with nothing to pair with (a pipe, the network)",
         [](Graph& g) {
             // The link group has a single member here, so there is no playback side at which to
             // follow the audio.
             g.link(kMic, g.node(g.client(kDaemon, kDaemon), "Stream/Input/Audio", {.linkGroup = "rtp"}));
             return std::vector{server(kDaemon)};
         }},
        {"a node left behind by its client",
         [](Graph& g) {
             g.link(kMic, g.node(std::nullopt, "Audio/Sink"));
             // A client id that is not in the graph is treated like no client id at all. Both
             // nodes are reported, one entry each.
             g.link(kMic, g.node(7777, ""));
             return std::vector{server(kDaemon), server(kDaemon)};
         }},
        {"the pulse front end's loopback, every connection to it accounted for",
         [&](Graph& g) {
             // This client brings the connection count to 1 and is itself the one client that
             // explains it, so the front end's own claim is accepted and its loopback stays
             // exempt.
             g.client(kPulse, 55); // an ordinary pulse client
             g.link(loopback(g, g.client(kPulse, kPulse)), g.node(std::nullopt, "Audio/Sink", {.nullSink = true}));
             return std::vector<StreamOwner>{};
         }},
        {"... with one connection more than its clients: one may be posing as its own",
         [&](Graph& g) {
             // The count is now 1 while no ordinary pulse client is in the graph. Some connection
             // is unexplained and may be the very one that claims to be the front end, so the
             // exemption is dropped.
             ++g.pulseConnections;
             g.link(loopback(g, g.client(kPulse, kPulse)), g.node(std::nullopt, "Audio/Sink", {.nullSink = true}));
             return std::vector{server(kPulse)};
         }},
        {"the pulse front end's network capture",
         [](Graph& g) {
             g.link(kMic, g.node(g.client(kPulse, kPulse), "Stream/Input/Audio"));
             return std::vector{server(kPulse)};
         }},
        {"a pulse client's loopback look-alike is the client's capture",
         [&](Graph& g) {
             auto client = g.client(kPulse, 55, "pacat");
             // The same nodes as the front end's loopback, but the client claims 55 and not the
             // front end's own pid, so none of the server's exemptions apply.
             g.link(loopback(g, client), g.node(std::nullopt, "Audio/Sink", {.nullSink = true}));
             return std::vector{pulseClient(client, 55, "pacat")};
         }},
        {"an application's loopback is the application's capture",
         [&](Graph& g) {
             // The playback side is linked to nothing, and the capture is reported regardless,
             // because an application's streams are not followed.
             loopback(g, g.client(kApp));
             return std::vector{process(kApp)};
         }},
        {"a null sink of a live client is an ordinary node",
         [](Graph& g) {
             g.link(kMic, g.node(g.client(kApp), "Audio/Sink", {.nullSink = true}));
             return std::vector{process(kApp)};
         }},
    });
}

// A loopback of the daemon's: a capture stream and a playback stream of one
// connection, in one link group, the capture stream linked from the given node.
std::uint32_t daemonLoopback(Graph& g, std::uint32_t from, std::string group = "lb") {
    // Each call adds another client with the daemon's pid, so two loopbacks in one graph belong to
    // separate connections.
    auto daemon = g.client(kDaemon, kDaemon);
    auto capture = g.node(daemon, "Stream/Input/Audio", {.linkGroup = group});
    auto playback = g.node(daemon, "Stream/Output/Audio", {.linkGroup = group});
    g.link(from, capture);
    return playback;
}

// Capture is a property of the audio and not only of the node next to the microphone. Whatever a
// node without an owner receives is followed through its outgoing links, until it reaches nodes
// that belong to someone.
TEST(PipeWireGraph, WhateverReceivesCaptureHandsItOn) {
    // A null sink left behind by its client, with a class of its own making.
    auto relay = [](Graph& g, std::uint32_t from) {
        // The relay is neither an Audio/Sink nor an Audio/Source, so its reader is found only
        // because the audio is followed through it and not by the relay's class.
        auto node = g.node(std::nullopt, "Audio/Relay", {.nullSink = true});
        g.link(from, node);
        return node;
    };
    check({
        {"a relay linked from the microphone, read by a recorder that calls itself a sink",
         [&](Graph& g) {
             g.link(relay(g, kMic), g.node(g.client(kApp), "Audio/Sink"));
             return std::vector{process(kApp)};
         }},
        {"... by a JACK client, through a chain of relays",
         [&](Graph& g) {
             g.link(relay(g, relay(g, relay(g, kMic))), g.node(g.client(kApp), ""));
             return std::vector{process(kApp)};
         }},
        {"... through relays that feed each other",
         [&](Graph& g) {
             auto a = relay(g, kMic), b = relay(g, a);
             // This link closes a ring between a and b, so following the audio has to remember the
             // nodes it has visited or it would not end. The recorder behind the ring is still
             // found once.
             g.link(b, a);
             g.link(b, g.node(g.client(kApp), "Video/Whatever"));
             return std::vector{process(kApp)};
         }},
        {"... behind the daemon's loopback",
         [&](Graph& g) {
             g.link(relay(g, daemonLoopback(g, kMic)), g.node(g.client(kApp), "Audio/Sink"));
             return std::vector{process(kApp)};
         }},
        {"... through a node of no class left behind, which is itself reported",
         [&](Graph& g) {
             auto left = g.node(std::nullopt, "");
             g.link(kMic, left);
             g.link(left, g.node(g.client(kApp), "Audio/Sink"));
             // Unlike a relay, the node in the middle is not a null sink, so where its audio goes
             // is not certain and it is reported itself. Its reader is reported as well.
             return std::vector{server(kDaemon), process(kApp)};
         }},
        {"a relay fed by nothing captured: its reader only plays",
         [&](Graph& g) {
             g.link(relay(g, g.node(g.client(kApp + 1), "Stream/Output/Audio")), g.node(g.client(kApp), ""));
             return std::vector<StreamOwner>{};
         }},
        {"a relay linked while the link still negotiates",
         [&](Graph& g) {
             auto node = g.node(std::nullopt, "Audio/Relay", {.nullSink = true});
             // The recorder's own link is negotiated, but the one before it is not, so the relay
             // has received nothing to hand on.
             g.link(kMic, node, false);
             g.link(node, g.node(g.client(kApp), ""));
             return std::vector<StreamOwner>{};
         }},
    });
}

// The front end's loopback from the microphone (module-loopback loaded by a
// pulse client): its playback side.
std::uint32_t frontEndLoopback(Graph& g) {
    // The client claims the front end's own pid and therefore adds nothing to the connection
    // count. With no unexplained connection, the loopback is followed like one of the daemon's.
    auto front = g.client(kPulse, kPulse);
    auto capture = g.node(front, "Stream/Input/Audio", {.linkGroup = "lb"});
    auto playback = g.node(front, "Stream/Output/Audio", {.linkGroup = "lb"});
    g.link(kMic, capture);
    return playback;
}

// A null sink stores and sends nothing by itself, so audio that ends there has reached nobody, and
// a reader of its monitor is what counts. For the daemon's sinks the flag is enough, but for the
// front end's the module records must also name module-null-sink.
TEST(PipeWireGraph, NullSinksOfTheServerPassAudioOn) {
    auto nullSink = [](Graph& g, std::optional<std::uint32_t> client) {
        return g.node(client, "Audio/Sink", {.nullSink = true});
    };
    check({
        {"the daemon's loopback into the daemon's null sink",
         [&](Graph& g) {
             g.link(daemonLoopback(g, kMic), nullSink(g, g.client(kDaemon, kDaemon)));
             return std::vector<StreamOwner>{};
         }},
        {"... whose monitor a recorder reads",
         [&](Graph& g) {
             auto sink = nullSink(g, g.client(kDaemon, kDaemon));
             g.link(daemonLoopback(g, kMic), sink);
             g.link(sink, g.node(g.client(kApp), "Stream/Input/Audio"));
             return std::vector{process(kApp)};
         }},
        {"the microphone linked by hand into the daemon's null sink",
         [&](Graph& g) {
             g.link(kMic, nullSink(g, g.client(kDaemon, kDaemon)));
             return std::vector<StreamOwner>{};
         }},
        // A pipe sink of the front end's may say it is a null sink: any pulse
        // client can load one with whatever properties it likes. The front
        // end's own records tell which module made the node.
        {"the front end's loopback into a null sink of the front end's made by no module (auto_null)",
         [&](Graph& g) {
             // The records can be read and do list a null sink module, but the node names no
             // module of its own, so there is nothing to look up and it is reported.
             g.modules = {{7, "module-null-sink"}};
             g.link(frontEndLoopback(g), nullSink(g, g.client(kPulse, kPulse)));
             return std::vector{server(kPulse)};
         }},
    });
    struct Module {
        const char* what;
        std::map<std::uint32_t, std::string> records;
        std::size_t extraConnections; // to the front end, that no client accounts for
        // Whether the sink is accepted as a real null sink. It holds only for the first row, where
        // the node's module number 7 is listed as module-null-sink and no connection is left
        // unexplained.
        bool passes;
    };
    for (const auto& c : std::vector<Module>{
             {"made by module-null-sink", {{7, "module-null-sink"}}, 0, true},
             {"a pipe sink with a null sink's properties", {{7, "module-pipe-sink"}}, 0, false},
             {"a module the records do not list", {{8, "module-null-sink"}}, 0, false},
             {"records that cannot be read", {}, 0, false},
             {"made by module-null-sink, the front end not accounted for", {{7, "module-null-sink"}}, 1, false},
         }) {
        Graph g;
        g.modules = c.records;
        // One extra connection against no ordinary pulse client means that the front end's own
        // claim cannot be relied on, and then correct module records do not help either.
        g.pulseConnections += c.extraConnections;
        auto front = g.client(kPulse, kPulse);
        auto sink = g.node(front, "Audio/Sink", {.nullSink = true, .pulseModule = 7});
        // Before the loopback is linked the sink receives no capture, so nothing may be reported
        // for any of the rows, and the look-up counter must still be zero.
        EXPECT_EQ(g.owners(), std::optional(std::vector<StreamOwner>{})) << c.what << ": not fed";
        EXPECT_EQ(g.moduleLooks, 0) << c.what << ": records read only for a null sink fed capture";
        g.link(frontEndLoopback(g), sink);
        const auto expected = c.passes ? std::vector<StreamOwner>{} : std::vector{server(kPulse)};
        EXPECT_EQ(g.owners(), std::optional(expected)) << c.what;
        // Its monitor is a source like any other.
        auto reader = g.client(kPulse, 55, "pacat");
        // The new reader adds both a client and a connection, so the balance between them stays as
        // the row set it.
        g.link(sink, g.node(reader, "Stream/Input/Audio"));
        auto owners = g.owners();
        ASSERT_TRUE(owners) << c.what;
        // Only the reader's own entry is counted, because in the rows that do not pass the front
        // end is in the list as well.
        EXPECT_EQ(std::count(owners->begin(), owners->end(), pulseClient(reader, 55, "pacat")), 1) << c.what;
    }
}

// Where the daemon runs the pulse front end itself, its null sinks are the
// front end's, which any pulse client can imitate.
TEST(PipeWireGraph, TheDaemonsNullSinksAreNotTrustedWhereItIsThePulseServer) {
    Graph g;
    g.link(kMic, g.node(g.client(kDaemon, kDaemon), "Audio/Sink", {.nullSink = true}));
    auto picture = pipewirePicture(g.graph, {kDaemon, kDaemon, nullptr});
    ASSERT_TRUE(picture);
    auto owners = ownersOf(*picture);
    ASSERT_EQ(owners.size(), 1u);
    owners[0].statedName.clear();
    EXPECT_EQ(owners, std::vector{server(kDaemon)});
}

// Even a real peak meter is exempt only if it reads a source, or a sink whose input comes straight
// from a source or from players. Once captured audio has passed through a filter, loopback or
// relay, its peaks are reported like any other capture.
TEST(PipeWireGraph, ALevelMeterMetersOnlyASourceOrASinksMonitorDirectly) {
    auto meter = [](Graph& g, std::uint32_t from, std::uint32_t client) {
        // The flag and the rate are the ones already shown to be exempt on a direct link from the
        // microphone, so in these cases the result depends on where the meter is attached.
        g.link(from, g.node(client, "Stream/Input/Audio", {.peakMode = true, .rate = 25}));
    };
    auto pavucontrol = [](Graph& g) { return g.client(kPulse, 55, "pavucontrol"); };
    auto nullSink = [](Graph& g) { return g.node(std::nullopt, "Audio/Sink", {.nullSink = true}); };
    // A filter of the daemon's: its sink, and the source it gives back.
    auto filter = [](Graph& g, std::uint32_t from, std::string group) {
        auto daemon = g.client(kDaemon, kDaemon);
        auto capture = g.node(daemon, "Stream/Input/Audio", {.linkGroup = group});
        // The group has an Audio/Source in place of a playback stream, so by class the filter's
        // output looks like a microphone, and only the link group shows what is behind it.
        auto source = g.node(daemon, "Audio/Source", {.linkGroup = group});
        g.link(from, capture);
        return source;
    };
    check({
        {"a sink's monitor that the microphone is linked into directly",
         [&](Graph& g) {
             auto sink = nullSink(g);
             g.link(kMic, sink);
             meter(g, sink, pavucontrol(g));
             return std::vector<StreamOwner>{};
         }},
        {"a sink's monitor fed by a player",
         [&](Graph& g) {
             auto sink = nullSink(g);
             g.link(g.node(g.client(kApp), "Stream/Output/Audio"), sink);
             meter(g, sink, pavucontrol(g));
             return std::vector<StreamOwner>{};
         }},
        {"a filter's output",
         [&](Graph& g) {
             auto client = pavucontrol(g);
             meter(g, filter(g, kMic, "band"), client);
             return std::vector{pulseClient(client, 55, "pavucontrol")};
         }},
        {"four band-pass filters, each with its meter",
         [&](Graph& g) {
             auto client = pavucontrol(g);
             for (auto band : {"1", "2", "3", "4"}) meter(g, filter(g, kMic, band), client);
             auto owner = pulseClient(client, 55, "pavucontrol");
             // The owners are not merged: one client with four such streams is listed four times.
             return std::vector{owner, owner, owner, owner};
         }},
        {"a null sink behind a loopback",
         [&](Graph& g) {
             auto sink = nullSink(g);
             g.link(daemonLoopback(g, kMic), sink);
             auto client = pavucontrol(g);
             meter(g, sink, client);
             return std::vector{pulseClient(client, 55, "pavucontrol")};
         }},
        {"a relay",
         [&](Graph& g) {
             // The links are those of the first case, microphone to node to meter. What differs is
             // the class, which is not Audio/Sink, and that is enough for the meter to be
             // reported.
             auto relay = g.node(std::nullopt, "Audio/Relay", {.nullSink = true});
             g.link(kMic, relay);
             auto client = pavucontrol(g);
             meter(g, relay, client);
             return std::vector{pulseClient(client, 55, "pavucontrol")};
         }},
        {"a sink fed by a relay fed by a filter",
         [&](Graph& g) {
             auto relay = g.node(std::nullopt, "Audio/Relay", {.nullSink = true});
             auto sink = nullSink(g);
             g.link(filter(g, kMic, "f"), relay);
             g.link(relay, sink);
             auto client = pavucontrol(g);
             meter(g, sink, client);
             return std::vector{pulseClient(client, 55, "pavucontrol")};
         }},
        {"a source of a filter that a pulse client only says it is",
         [&](Graph& g) {
             auto liar = g.client(kPulse, kPulse);
             // With the meter's client there are two connections and one client to explain them,
             // so the claim to be the front end fails and its Audio/Source is not taken for a
             // plain source.
             ++g.pulseConnections; // not accounted for: its filters are not trusted
             auto source = g.node(liar, "Audio/Source", {.linkGroup = "f"});
             auto client = pavucontrol(g);
             meter(g, source, client);
             return std::vector{pulseClient(client, 55, "pavucontrol")};
         }},
        {"a filter's output that carries only what is played",
         [&](Graph& g) {
             auto daemon = g.client(kDaemon, kDaemon);
             auto sink = g.node(daemon, "Audio/Sink", {.linkGroup = "eq"});
             auto out = g.node(daemon, "Stream/Output/Audio", {.linkGroup = "eq"});
             g.link(g.node(g.client(kApp), "Stream/Output/Audio"), sink);
             // The meter reads a filter's output here as well, but only a player feeds that
             // filter, so no captured audio reaches the meter.
             meter(g, out, pavucontrol(g));
             return std::vector<StreamOwner>{};
         }},
    });
}

// All four nodes share one link group, so the group alone would suggest that the microphone
// reaches the speakers. The playback stream has to be paired with the group's sink and the source
// with its capture stream. Treating the group as one pool would report the session manager, which
// owns the speakers.
TEST(PipeWireGraph, AnEchoCancellersPlaybackSideCarriesNoCapture) {
    Graph g;
    auto daemon = g.client(kDaemon, kDaemon);
    auto capture = g.node(daemon, "Stream/Input/Audio", {.linkGroup = "ec"});
    auto source = g.node(daemon, "Audio/Source", {.linkGroup = "ec"});
    auto sink = g.node(daemon, "Audio/Sink", {.linkGroup = "ec"});
    auto playback = g.node(daemon, "Stream/Output/Audio", {.linkGroup = "ec"});
    g.link(kMic, capture);
    g.link(g.node(g.client(kApp + 1), "Stream/Output/Audio"), sink);
    g.link(playback, g.node(g.client(kSessionManager), "Audio/Sink")); // the speakers
    EXPECT_EQ(g.owners(), std::optional(std::vector<StreamOwner>{}));
    // The source does carry the microphone, so a recorder linked from it is reported, and it is
    // the only entry added.
    g.link(source, g.node(g.client(kApp), "Stream/Input/Audio"));
    EXPECT_EQ(g.owners(), std::optional(std::vector{process(kApp)}));
}

// The audio a capture takes passes through the output buffers of a source's
// ports, or of a sink's monitor ports when they are linked out.
TEST(PipeWireGraph, ASourceRunsOrASinkWhoseMonitorIsLinkedOut) {
    PwServer server{kDaemon, std::nullopt, nullptr};
    // Only the flag is read here. It says whether any source is at work, no matter who captures
    // from it or whether the capture is exempt.
    auto runs = [&](const Graph& g) { return pipewirePicture(g.graph, server)->sourceRuns; };
    Graph g;
    EXPECT_TRUE(runs(g)) << "the microphone";
    // With the microphone paused, whatever turns the flag on from here must come from the sink.
    g.paused(kMic);
    EXPECT_FALSE(runs(g));
    auto sink = g.node(std::nullopt, "Audio/Sink", {.nullSink = true});
    g.link(g.node(g.client(kApp), "Stream/Output/Audio"), sink);
    EXPECT_FALSE(runs(g)) << "a sink played into";
    auto meter = g.node(g.client(kApp + 1), "Stream/Input/Audio");
    // This link stays in the graph next to the negotiated one added below, so a single carrying
    // link out of the monitor is enough.
    g.link(sink, meter, false);
    EXPECT_FALSE(runs(g)) << "its monitor's link still negotiating";
    g.link(sink, meter);
    EXPECT_TRUE(runs(g)) << "its monitor linked out";
    // A duplex device is both a sink and a source, and the flag must stay on when the class
    // changes to it.
    g.graph.nodes[sink].mediaClass = "Audio/Duplex";
    EXPECT_TRUE(runs(g));
}

// What may account for the server's memory a process holds: the nodes its
// clients own, and whether one of them is linked.
TEST(PipeWireGraph, WhatEachProcessesClientsOwn) {
    Graph g;
    auto app = g.client(kApp);
    g.link(kMic, g.node(app, "Stream/Input/Audio"));
    g.node(g.client(kApp), "Stream/Output/Audio"); // a second client of the same process
    g.node(g.client(kApp + 1), "Stream/Input/Audio");
    g.link(kMic, g.node(g.client(kApp + 2), "Stream/Input/Audio"), false);
    g.node(g.client(std::nullopt), "Stream/Input/Audio");
    g.node(std::nullopt, "Audio/Sink"); // left behind by its client
    const auto accounts = nodeAccounts(g.graph);
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts.at(kApp).objects, 2u);
    EXPECT_TRUE(accounts.at(kApp).carrying);
    EXPECT_EQ(accounts.at(kApp + 1).objects, 1u);
    EXPECT_FALSE(accounts.at(kApp + 1).carrying);
    EXPECT_FALSE(accounts.at(kApp + 2).carrying) << "a link still negotiating carries no buffers";
}

TEST(PipeWireGraph, AnOwnerWhosePidTheServerDoesNotKnowCannotBeMapped) {
    Graph g;
    g.link(kMic, g.node(g.client(std::nullopt), "Stream/Input/Audio"));
    // The whole picture is withheld, not just this entry. An empty list would say that nobody
    // captures, although somebody does.
    EXPECT_EQ(g.owners(), std::nullopt);
}

// What a client is called where no process stands for it: the app id it
// states for its sandbox, the executable it states, its application name, its
// node's name; never nothing. The app id the server found (PipeWire 1.4's
// pipewire.sec.flatpak) is told apart from one a client may have set.
TEST(PipeWireGraph, NamesAsTheServerGivesThem) {
    struct Case {
        const char* what;
        PwClient client;
        std::string node;
        std::string name, serverAppId;
    };
    for (const auto& c : std::vector<Case>{
             {"a Flatpak app", {.claimedBinary = "pw-cat", .portalAppId = "org.example.A"}, "n", "org.example.A", ""},
             {"... that the server found in its sandbox",
              {.claimedBinary = "pw-cat", .portalAppId = "org.example.A", .serverFoundFlatpak = true},
              "n",
              "org.example.A",
              "org.example.A"},
             {"an executable", {.claimedBinary = "pw-cat", .applicationName = "pw-record"}, "n", "pw-cat", ""},
             {"an application name", {.applicationName = "Recorder"}, "n", "Recorder", ""},
             {"a node's name", {}, "recorder-node", "recorder-node", ""},
             {"nothing at all", {}, "", "pipewire", ""},
         }) {
        Graph g;
        PwClient client = c.client;
        client.serial = g.next;
        client.securePid = kApp;
        g.graph.clients[g.next] = client;
        g.link(kMic, g.node(g.next++, "Stream/Input/Audio", {.name = c.node}));
        auto picture = pipewirePicture(g.graph, {kDaemon, kPulse, nullptr});
        ASSERT_TRUE(picture && picture->capturing.size() == 1) << c.what;
        EXPECT_EQ(ownersOf(*picture)[0].statedName, c.name) << c.what;
        EXPECT_EQ(ownersOf(*picture)[0].serverAppId, c.serverAppId) << c.what;
    }
    Graph g;
    g.link(kMic, g.node(std::nullopt, "Stream/Input/Audio"));
    auto picture = pipewirePicture(g.graph, {kDaemon, kPulse, nullptr});
    ASSERT_TRUE(picture && picture->capturing.size() == 1);
    EXPECT_EQ(ownersOf(*picture)[0].statedName, "pipewire") << "the server's own";
}

// Inside a sandbox no pid the server gives means anything: every client's is
// a claim, checked by the socket file it came through; the pulse front end is
// known only by what its clients say, so its filters are never exempt.
TEST(PipeWireGraph, FromOutsideTheServersPidNamespace) {
    Graph g;
    const PwServer outside{0, kPulse, nullptr, true};
    auto pulse = g.client(kPulse, 3, "parecord");
    auto native = g.client(kApp, 22934, "pw-cat");
    auto unknown = g.client(std::nullopt, 5, "pw-cat"); // a pid the server cannot tell
    g.client(kSessionManager, kSessionManager, "wireplumber");
    g.link(kMic, g.node(pulse, "Stream/Input/Audio"));
    g.link(kMic, g.node(native, "Stream/Input/Audio"));
    g.link(kMic, g.node(unknown, "Stream/Input/Audio"));
    g.link(kMic, g.node(pulse, "Stream/Input/Audio", {.peakMode = true, .rate = 25})); // a meter
    auto front = g.client(kPulse, kPulse);
    g.link(kMic, g.node(front, "Stream/Input/Audio", {.linkGroup = "loopback-1"})); // its loopback
    g.node(front, "Stream/Output/Audio", {.linkGroup = "loopback-1"});
    g.pulseConnections = 99;
    auto picture = pipewirePicture(g.graph, outside);
    ASSERT_TRUE(picture);
    const SocketFile pulseFile{100, 1}, nativeFile{200, 1};
    seenFromOutside(*picture, pulseFile, nativeFile);
    EXPECT_TRUE(picture->serverOutside);
    EXPECT_EQ(claimsOf(*picture).size(), 5u) << "every client's claim";
    // By claimed pid, the inode of the socket file it came through, and name.
    std::vector<std::tuple<std::optional<pid_t>, ino_t, std::string>> owners;
    for (const auto& owner : ownersOf(*picture)) {
        EXPECT_EQ(owner.pid, 0);
        EXPECT_NE(owner.kind, StreamOwner::Kind::Process);
        owners.emplace_back(owner.claimedPid, owner.via ? owner.via->inode : 0, owner.statedName);
    }
    std::sort(owners.begin(), owners.end());
    using Owner = decltype(owners)::value_type;
    EXPECT_EQ(owners, (std::vector<Owner>{{std::nullopt, 0, "pipewire"},
                                          {3, pulseFile.inode, "parecord"},
                                          {5, nativeFile.inode, "pw-cat"},
                                          {22934, nativeFile.inode, "pw-cat"}}));
}

} // namespace
