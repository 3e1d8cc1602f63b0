// What ran since the last picture on PipeWire, as the graph shows it to the
// picture and after it: each case a start, the server's events, and the graph.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipewire_evidence.hpp"

using namespace tarnlow::os;

namespace {

// One event from the server.
struct Event {
    enum Kind { Node, Link, Gone, NewNode } kind;
    std::uint32_t id;
    bool on = false; // Node: running; Link: negotiated
};

// The graph in short, in id order: nodes "n1+" (running) or "n1-", links
// "l10+" (negotiated, with its nodes "l10+:1>2") or "l10-", clients "c20";
// an id kept apart is written "@N" (the Nth given).
std::string shown(const PwGraph& graph) {
    auto id = [](std::uint32_t id) {
        return id >= PwEvidence::kFirstApartId ? "@" + std::to_string(id - PwEvidence::kFirstApartId)
                                               : std::to_string(id);
    };
    std::vector<std::string> parts;
    for (const auto& [n, node] : graph.nodes)
        parts.push_back("n" + id(n) + (node.running ? "+" : "-") +
                        (node.clientId ? "/c" + id(*node.clientId) : std::string()));
    for (const auto& [l, link] : graph.links)
        parts.push_back("l" + id(l) + (link.negotiated ? "+" : "-") + ":" + id(link.output) + ">" + id(link.input));
    for (const auto& [c, client] : graph.clients) parts.push_back("c" + id(c));
    std::sort(parts.begin(), parts.end());
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
}

// A microphone (1, running) linked (10, negotiated) to a recorder (2,
// running) of a client (20).
PwGraph recording() {
    PwGraph graph;
    graph.nodes[1] = PwNode{.running = true};
    graph.nodes[2] = PwNode{.clientId = 20, .running = true};
    graph.links[10] = PwLink{1, 2, true};
    graph.clients[20] = PwClient{20, 300, std::nullopt, ""};
    return graph;
}

TEST(PipeWireEvidence, WhatRanSinceThePictureCountsInItAndGoesAfter) {
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::vector<bool> news; // what each event returned: who captures may have changed
        std::string atPicture;  // the graph the picture is made from
        bool forgot;            // whether anything was taken out after it
        std::string afterward;  // the graph then
    };
    const std::string all = "c20 l10+:1>2 n1+ n2+/c20";
    const std::vector<Case> cases = {
        {"nothing happened", {}, {}, all, false, all},
        {"a recorder stopped: it still counts, once",
         {{Event::Node, 2, false}, {Event::Node, 2, false}},
         {true, false},
         all,
         true,
         "c20 l10+:1>2 n1+ n2-/c20"},
        {"stopped and started again: it runs",
         {{Event::Node, 2, false}, {Event::Node, 2, true}},
         {true, false},
         all,
         false,
         all},
        {"a new node starting is news",
         {{Event::NewNode, 5}, {Event::Node, 5, true}},
         {false, true},
         all + " n5+",
         false,
         all + " n5+"},
        {"a link stopped carrying buffers", {{Event::Link, 10, false}}, {true}, all, true, "c20 l10-:1>2 n1+ n2+/c20"},
        {"unlinked and linked again",
         {{Event::Link, 10, false}, {Event::Link, 10, true}},
         {true, false},
         all,
         false,
         all},
        {"the recorder and its client went: kept until the picture",
         {{Event::Gone, 10}, {Event::Gone, 2}, {Event::Gone, 20}, {Event::Gone, 20}, {Event::Gone, 99}},
         {true, true, true, false, false},
         all,
         true,
         "n1+"},
        {"a gone node's id given to a new node: the old one kept apart, with its link",
         {{Event::Gone, 10}, {Event::Gone, 2}, {Event::NewNode, 2}},
         {true, true, false},
         "c20 l10+:1>@0 n1+ n2- n@0+/c20",
         true,
         "c20 n1+ n2-"},
        {"a gone client's id given again: its node follows it apart",
         {{Event::Gone, 20}, {Event::NewNode, 20}},
         {true, false},
         "c@0 l10+:1>2 n1+ n2+/c@0 n20-",
         true,
         "l10+:1>2 n1+ n2+/c@0 n20-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PwGraph graph = recording();
        PwEvidence evidence;
        std::vector<bool> news;
        for (const auto& event : c.events) {
            switch (event.kind) {
            case Event::Node:
                news.push_back(graph.nodes.count(event.id) &&
                               evidence.nodeState(graph.nodes[event.id], event.id, event.on));
                break;
            case Event::Link:
                news.push_back(evidence.linkState(graph.links[event.id], event.id, event.on));
                break;
            case Event::Gone:
                news.push_back(evidence.departed(graph, event.id));
                break;
            case Event::NewNode: // as the registry announces it
                evidence.idReused(graph, event.id);
                graph.nodes[event.id] = PwNode{};
                news.push_back(false);
                break;
            }
        }
        EXPECT_EQ(news, c.news);
        EXPECT_EQ(shown(graph), c.atPicture);
        EXPECT_EQ(evidence.forgetWhatEnded(graph), c.forgot);
        EXPECT_EQ(shown(graph), c.afterward);
        EXPECT_FALSE(evidence.forgetWhatEnded(graph)) << "a second time: nothing left";
    }
}

} // namespace
