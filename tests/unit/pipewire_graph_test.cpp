// Who captures in a PipeWire graph: the rules on small graphs, each one a way
// a client could try to pass unseen.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "pipewire_graph.hpp"

using namespace tarnlow::os;

namespace {

constexpr pid_t kDaemon = 10;
constexpr pid_t kPulse = 20;
constexpr pid_t kApp = 30;
constexpr pid_t kSessionManager = 40;
constexpr std::uint32_t kMic = 1;

// A graph with a microphone made inside the server, and helpers to add to it.
struct Graph {
    PwGraph graph;
    std::uint32_t next = 100;
    std::size_t pulseConnections = 0; // what the kernel would show for the front end

    Graph() { graph.nodes[kMic] = PwNode{.mediaClass = "Audio/Source/Virtual", .nullSink = true, .running = true}; }

    std::uint32_t client(std::optional<pid_t> securePid, std::optional<pid_t> claimedPid = {},
                         std::string binary = "") {
        graph.clients[next] = PwClient{next, securePid, claimedPid, std::move(binary)}; // serial = id here
        if (securePid == kPulse && claimedPid != kPulse) ++pulseConnections;
        return next++;
    }
    std::uint32_t node(std::optional<std::uint32_t> client, std::string mediaClass, PwNode extra = {}) {
        extra.clientId = client;
        extra.mediaClass = std::move(mediaClass);
        extra.running = true;
        graph.nodes[next] = std::move(extra);
        return next++;
    }
    std::uint32_t paused(std::uint32_t node) {
        graph.nodes[node].running = false;
        return node;
    }
    void link(std::uint32_t output, std::uint32_t input, bool negotiated = true) {
        graph.links[next++] = PwLink{output, input, negotiated};
    }

    std::optional<std::vector<StreamOwner>> owners() const {
        PwServer server{kDaemon, kPulse, [this] { return std::optional<std::size_t>(pulseConnections); }};
        auto picture = pipewirePicture(graph, server);
        if (!picture) return std::nullopt;
        auto owners = picture->capturing;
        for (auto& owner : owners)
            if (owner.kind == StreamOwner::Kind::Process) owner.client = 0;
        std::sort(owners.begin(), owners.end(), [](const auto& a, const auto& b) {
            return std::tie(a.pid, a.client, a.kind) < std::tie(b.pid, b.client, b.kind);
        });
        return owners;
    }
};

// Which of a process's clients a stream came by is left out of the comparison.
StreamOwner process(pid_t pid, std::string binary = "") {
    return {StreamOwner::Kind::Process, pid, 0, std::nullopt, std::move(binary)};
}
StreamOwner server(pid_t pid) { return {StreamOwner::Kind::Server, pid, 0, std::nullopt, ""}; }
StreamOwner pulseClient(std::uint32_t client, pid_t claimed, std::string binary) {
    return {StreamOwner::Kind::PulseClient, kPulse, client, claimed, std::move(binary)};
}

struct Case {
    const char* what;
    std::function<std::vector<StreamOwner>(Graph&)> build; // returns what must be found
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Graph g;
        auto expected = c.build(g);
        EXPECT_EQ(g.owners(), std::optional(expected)) << c.what;
    }
}

TEST(PipeWireGraph, CaptureIsWhatTheGraphShowsWhateverTheClientDeclares) {
    check({
        {"a recorder linked from the microphone",
         [](Graph& g) {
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
    std::sort(picture->pulseClaims.begin(), picture->pulseClaims.end(),
              [](const auto& x, const auto& y) { return x.client < y.client; });
    EXPECT_EQ(picture->pulseClaims, (std::vector<PulseClaim>{{a, 55}, {b, 56}, {front, kPulse}}));
}

TEST(PipeWireGraph, TheServersCaptureIsExemptOnlyWhileItStaysInside) {
    // A loopback: a capture stream and a playback stream of one connection,
    // in one link group.
    auto loopback = [](Graph& g, std::uint32_t client) {
        auto capture = g.node(client, "Stream/Input/Audio", {.linkGroup = "lb"});
        auto playback = g.node(client, "Stream/Output/Audio", {.linkGroup = "lb"});
        g.link(kMic, capture);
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
             g.link(loopback(g, daemon), second);
             g.link(out, g.node(g.client(kApp), ""));
             return std::vector{process(kApp)};
         }},
        {"... and into a node left behind by its client that is not a null sink",
         [&](Graph& g) {
             g.link(loopback(g, g.client(kDaemon, kDaemon)), g.node(std::nullopt, "Audio/Sink"));
             return std::vector{server(kDaemon)};
         }},
        {"a capture of the daemon's with nothing to pair with (a pipe, the network)",
         [](Graph& g) {
             g.link(kMic, g.node(g.client(kDaemon, kDaemon), "Stream/Input/Audio", {.linkGroup = "rtp"}));
             return std::vector{server(kDaemon)};
         }},
        {"a node left behind by its client",
         [](Graph& g) {
             g.link(kMic, g.node(std::nullopt, "Audio/Sink"));
             g.link(kMic, g.node(7777, ""));
             return std::vector{server(kDaemon), server(kDaemon)};
         }},
        {"the pulse front end's loopback, every connection to it accounted for",
         [&](Graph& g) {
             g.client(kPulse, 55); // an ordinary pulse client
             g.link(loopback(g, g.client(kPulse, kPulse)), g.node(std::nullopt, "Audio/Sink", {.nullSink = true}));
             return std::vector<StreamOwner>{};
         }},
        {"... with one connection more than its clients: one may be posing as its own",
         [&](Graph& g) {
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
             g.link(loopback(g, client), g.node(std::nullopt, "Audio/Sink", {.nullSink = true}));
             return std::vector{pulseClient(client, 55, "pacat")};
         }},
        {"an application's loopback is the application's capture",
         [&](Graph& g) {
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
    g.link(source, g.node(g.client(kApp), "Stream/Input/Audio"));
    EXPECT_EQ(g.owners(), std::optional(std::vector{process(kApp)}));
}

TEST(PipeWireGraph, AnOwnerWhosePidTheServerDoesNotKnowCannotBeMapped) {
    Graph g;
    g.link(kMic, g.node(g.client(std::nullopt), "Stream/Input/Audio"));
    EXPECT_EQ(g.owners(), std::nullopt);
}

} // namespace
