// Who films in a PipeWire graph: what makes a node a camera, from the properties
// real nodes carry, and the readers of cameras on small graphs.

#include <gtest/gtest.h>

#include <spa/utils/dict.h>

#include <functional>
#include <vector>

#include "pipewire_cameras.hpp"
#include "pipewire_props.hpp"

using namespace tarnlow::os;

namespace {

// A node's properties as its server and client describe it.
bool cameraByProperties(const std::vector<spa_dict_item>& items) {
    const spa_dict dict = SPA_DICT_INIT(items.data(), static_cast<uint32_t>(items.size()));
    return nodeFacts(&dict).camera;
}

} // namespace

TEST(PipeWireCameras, WhatIsACamera) {
    struct Case {
        const char* what;
        std::vector<spa_dict_item> props;
        bool camera;
    };
    const std::vector<Case> cases = {
        {"a V4L2 camera (WirePlumber's monitor; the daemon made it with the plugin)",
         {SPA_DICT_ITEM_INIT("factory.name", "api.v4l2.source"), SPA_DICT_ITEM_INIT("media.class", "Video/Source"),
          SPA_DICT_ITEM_INIT("media.role", "Camera"), SPA_DICT_ITEM_INIT("api.v4l2.path", "/dev/video0"),
          SPA_DICT_ITEM_INIT("object.path", "v4l2:/dev/video0")},
         true},
        {"a V4L2 camera whose role a rule took away", {SPA_DICT_ITEM_INIT("factory.name", "api.v4l2.source")}, true},
        {"a libcamera camera", {SPA_DICT_ITEM_INIT("factory.name", "api.libcamera.source")}, true},
        {"a virtual camera (a client's stream that says it is one)",
         {SPA_DICT_ITEM_INIT("media.class", "Video/Source"), SPA_DICT_ITEM_INIT("media.role", "Camera")},
         true},
        {"a portal's screen cast (xdg-desktop-portal-wlr: a Video/Source, no role)",
         {SPA_DICT_ITEM_INIT("media.class", "Video/Source"), SPA_DICT_ITEM_INIT("node.name", "xdpw-stream")},
         false},
        {"a compositor's screen cast (a plain output stream)",
         {SPA_DICT_ITEM_INIT("media.class", "Stream/Output/Video"),
          SPA_DICT_ITEM_INIT("node.name", "meta-screen-cast-src")},
         false},
        {"a video test source made in the daemon", {SPA_DICT_ITEM_INIT("factory.name", "api.videotestsrc")}, false},
        {"another role",
         {SPA_DICT_ITEM_INIT("media.class", "Video/Source"), SPA_DICT_ITEM_INIT("media.role", "Screen")},
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(cameraByProperties(c.props), c.camera) << c.what;
    EXPECT_FALSE(nodeFacts(nullptr).camera);
}

namespace {

constexpr std::uint32_t kCamera = 1;
constexpr std::uint32_t kSessionManager = 50; // WirePlumber's client: it had the camera's node made

struct Graph {
    PwGraph graph;
    std::uint32_t next = 100;

    Graph() {
        graph.clients[kSessionManager] = PwClient{kSessionManager, 40};
        graph.nodes[kCamera] = PwNode{.clientId = kSessionManager, .mediaClass = "Video/Source", .camera = true};
    }
    std::uint32_t client() {
        graph.clients[next] = PwClient{next, static_cast<pid_t>(next)};
        return next++;
    }
    std::uint32_t node(std::optional<std::uint32_t> client, std::string mediaClass, bool camera = false) {
        graph.nodes[next] =
            PwNode{.clientId = client, .mediaClass = std::move(mediaClass), .camera = camera, .running = true};
        return next++;
    }
    void link(std::uint32_t output, std::uint32_t input, bool negotiated = true) {
        graph.links[next++] = PwLink{output, input, negotiated};
        graph.nodes[output].running = true;
    }
};

struct Case {
    const char* what;
    std::function<std::vector<CameraReader>(Graph&)> build; // returns what must be found
};

} // namespace

TEST(PipeWireCameras, ReadersAreWhatTheGraphShows) {
    const std::vector<Case> cases = {
        {"a client reading the camera (pipewiresrc)",
         [](Graph& g) {
             const auto client = g.client();
             const auto reader = g.node(client, "Stream/Input/Video");
             g.link(kCamera, reader);
             return std::vector<CameraReader>{{reader, client, {kCamera}}};
         }},
        {"whatever the reader calls its node",
         [](Graph& g) {
             const auto client = g.client();
             const auto reader = g.node(client, "Audio/Sink");
             g.link(kCamera, reader);
             return std::vector<CameraReader>{{reader, client, {kCamera}}};
         }},
        {"the camera idle, its daemon holding the device: nobody", [](Graph&) { return std::vector<CameraReader>{}; }},
        {"a reader paused, or linked without a format: nobody",
         [](Graph& g) {
             const auto paused = g.node(g.client(), "Stream/Input/Video");
             g.link(kCamera, paused);
             g.graph.nodes[paused].running = false;
             g.link(kCamera, g.node(g.client(), "Stream/Input/Video"), false);
             return std::vector<CameraReader>{};
         }},
        {"a screen cast's viewer",
         [](Graph& g) {
             const auto cast = g.node(g.client(), "Video/Source");
             g.link(cast, g.node(g.client(), "Stream/Input/Video"));
             return std::vector<CameraReader>{};
         }},
        {"a virtual camera's reader",
         [](Graph& g) {
             const auto virtualCamera = g.node(g.client(), "Video/Source", true);
             const auto client = g.client();
             const auto reader = g.node(client, "Stream/Input/Video");
             g.link(virtualCamera, reader);
             return std::vector<CameraReader>{{reader, client, {virtualCamera}}};
         }},
        {"a relay that hands the camera on as a screen cast, and its reader",
         [](Graph& g) {
             const auto relayClient = g.client();
             const auto relayIn = g.node(relayClient, "Stream/Input/Video");
             g.link(kCamera, relayIn);
             const auto relayOut = g.node(relayClient, "Video/Source");
             g.link(relayIn, relayOut); // a filter's two sides, linked inside it
             const auto client = g.client();
             const auto reader = g.node(client, "Stream/Input/Video");
             g.link(relayOut, reader);
             return std::vector<CameraReader>{
                 {relayIn, relayClient, {kCamera}}, {relayOut, relayClient, {kCamera}}, {reader, client, {kCamera}}};
         }},
        {"a virtual camera fed by the camera (a background blur), and its reader",
         [](Graph& g) {
             const auto filterClient = g.client();
             const auto blur = g.node(filterClient, "Video/Source", true);
             g.link(kCamera, blur);
             const auto client = g.client();
             const auto reader = g.node(client, "Stream/Input/Video");
             g.link(blur, reader);
             return std::vector<CameraReader>{{blur, filterClient, {kCamera}}, {reader, client, {kCamera, blur}}};
         }},
        {"two cameras into one reader, and a node the server made itself",
         [](Graph& g) {
             const auto second = g.node(kSessionManager, "Video/Source", true);
             const auto client = g.client();
             const auto reader = g.node(client, "Stream/Input/Video");
             g.link(kCamera, reader);
             g.link(second, reader);
             const auto own = g.node(std::nullopt, "");
             g.link(kCamera, own);
             return std::vector<CameraReader>{{reader, client, {kCamera, second}}, {own, std::nullopt, {kCamera}}};
         }},
        {"a recorder of a microphone films nothing",
         [](Graph& g) {
             const auto mic = g.node(std::nullopt, "Audio/Source");
             g.link(mic, g.node(g.client(), "Stream/Input/Audio"));
             return std::vector<CameraReader>{};
         }},
    };
    for (const auto& c : cases) {
        Graph g;
        const auto expected = c.build(g);
        EXPECT_EQ(cameraReaders(g.graph), expected) << c.what;
    }
}
