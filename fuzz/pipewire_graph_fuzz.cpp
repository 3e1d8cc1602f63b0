// The rules that find who captures in a PipeWire graph, on graphs made of the
// input: a handful of clients, nodes and links with every class, owner, state
// and link group the bytes choose. Besides surviving any graph, the answer must
// never leave out what it may not: an application's running node that
// receives audio from a source or a sink's monitor, directly or through any
// chain of nodes, is its capture, and a pulse client's is too unless it is a
// true level meter of a source or a sink's monitor itself.

#include <algorithm>
#include <cstdint>

#include "check.hpp"
#include "pipewire_graph.hpp"

using namespace tarnlow::os;

namespace {

constexpr pid_t kDaemon = 10;
constexpr pid_t kPulse = 20;

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    bool done() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

const char* const kClasses[] = {"",           "Stream/Input/Audio",   "Stream/Output/Audio", "Audio/Source",
                                "Audio/Sink", "Audio/Source/Virtual", "Audio/Duplex",        "Video/Source"};

bool isCaptureSource(const PwNode& node) {
    return node.mediaClass.starts_with("Audio/Source") || node.mediaClass.starts_with("Audio/Sink") ||
           node.mediaClass.starts_with("Audio/Duplex");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    PwGraph graph;
    const int clients = in.next() % 8;
    for (int i = 0; i < clients; ++i) {
        const std::uint8_t kind = in.next();
        PwClient client;
        client.serial = 1000 + i;
        const pid_t pids[] = {kDaemon, kPulse, 30 + i, 40};
        if (kind % 9 != 8) client.securePid = pids[kind % 4]; // now and then a pid the server does not know
        if (kind & 0x10) client.claimedPid = (kind & 0x20) ? kPulse : 50 + i;
        client.claimedBinary = (kind & 0x40) ? "rec" : "";
        graph.clients[100 + i] = client;
    }
    const int nodes = in.next() % 12;
    for (int i = 0; i < nodes; ++i) {
        const std::uint8_t owner = in.next(), shape = in.next(), rate = in.next();
        PwNode node;
        if (owner % 10 < 8) node.clientId = 100 + owner % 10; // some name no client, or none
        node.mediaClass = kClasses[shape % 8];
        node.running = shape & 0x08;
        node.peakMode = shape & 0x10;
        node.nullSink = shape & 0x20;
        if (shape & 0x40) node.linkGroup = (shape & 0x80) ? "a" : "b";
        if (rate) node.rate = rate < 128 ? 25u : 48000u;
        graph.nodes[i] = node;
    }
    const int links = in.next() % 16;
    for (int i = 0; i < links && nodes > 0; ++i) {
        const std::uint8_t a = in.next(), b = in.next();
        graph.links[500 + i] = PwLink{std::uint32_t(a % nodes), std::uint32_t(b % nodes), bool(a & 0x80)};
    }
    const std::size_t accepted = in.next() % 4;
    PwServer server{kDaemon, kPulse, [&] { return std::optional<std::size_t>(accepted); }};

    auto picture = pipewirePicture(graph, server);

    // What captured audio reaches by links alone, whatever the nodes on the way.
    std::vector<bool> carries(nodes, false);
    for (const auto& [id, node] : graph.nodes) carries[id] = isCaptureSource(node);
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& [linkId, link] : graph.links)
            if (link.negotiated && carries[link.output] && !carries[link.input]) changed = carries[link.input] = true;
    }

    for (const auto& [id, node] : graph.nodes) {
        if (!node.running || !node.clientId || !graph.clients.count(*node.clientId)) continue;
        const PwClient& client = graph.clients.at(*node.clientId);
        bool fed = false, throughRelay = false;
        for (const auto& [linkId, link] : graph.links) {
            if (!link.negotiated || link.input != id || !carries[link.output]) continue;
            fed = true;
            throughRelay |= !isCaptureSource(graph.nodes.at(link.output));
        }
        if (!fed && node.mediaClass != "Stream/Input/Audio") continue;
        if (!client.securePid) {
            FUZZ_CHECK(!picture); // a capture whose owner cannot be mapped is a failed read
            continue;
        }
        if (!picture) continue; // another capture could not be mapped
        // Its stream is in the picture, under who the client is.
        auto owned = [&](ServerClient::Word word, pid_t pid) {
            const bool streams =
                std::any_of(picture->capturing.begin(), picture->capturing.end(),
                            [&](const CaptureStream& stream) { return stream.client == client.serial; });
            return streams && std::any_of(picture->clients.begin(), picture->clients.end(), [&](const auto& told) {
                       return told.number == client.serial && told.word == word && told.pid == pid;
                   });
        };
        if (*client.securePid != kDaemon && *client.securePid != kPulse)
            FUZZ_CHECK(owned(ServerClient::Word::Kernel, *client.securePid));
        const bool meter = node.peakMode && node.rate && *node.rate <= 100 && !throughRelay;
        if (*client.securePid == kPulse && client.claimedPid != kPulse && !meter)
            FUZZ_CHECK(owned(ServerClient::Word::Claim, kPulse));
    }
    // Every stream in a picture has a process to answer for it.
    if (picture)
        for (const auto& stream : picture->capturing) {
            if (!stream.client) {
                FUZZ_CHECK(stream.server > 0);
                continue;
            }
            const auto told = std::find_if(picture->clients.begin(), picture->clients.end(),
                                           [&](const auto& c) { return c.number == *stream.client; });
            FUZZ_CHECK(told != picture->clients.end() && told->pid > 0);
        }
    (void)in.done();
    return 0;
}
