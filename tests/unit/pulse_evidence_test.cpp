// What PulseAudio's events tell between two snapshots: each case the events
// and looks since the last snapshot, then the next list, and what the
// snapshot counts.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "pulse_evidence.hpp"

using namespace tarnlow::os;

namespace {

using Facility = PulseEvidence::Facility;

PaOutputState output(std::uint32_t client, bool corked) {
    PaOutputState state;
    state.output.client = client;
    state.output.corked = corked;
    state.output.rate = 44100;
    return state;
}

// The source outputs of a snapshot in short: their clients, and whether each is corked.
using Outputs = std::vector<std::pair<std::optional<std::uint32_t>, bool>>;

Outputs outputs(const PaSnapshot& snapshot) {
    Outputs shown;
    for (const auto& output : snapshot.sourceOutputs) shown.emplace_back(output.client, output.corked);
    return shown;
}

// A snapshot listing these source outputs, by index, and their clients.
struct Listed {
    std::vector<std::pair<std::uint32_t, PaOutputState>> outputs;
    std::map<std::uint32_t, PaClient> clients;
};

Outputs count(PulseEvidence& evidence, Listed listed) {
    PaSnapshot snapshot;
    for (const auto& [index, state] : listed.outputs) snapshot.sourceOutputs.push_back(state.output);
    snapshot.clients = listed.clients;
    evidence.count(snapshot, listed.outputs);
    return outputs(snapshot);
}

// A recorder (client 7, source output 1) whose look found it running, then
// went: its stream, then its client, as the server removes them.
void recordedAndWent(PulseEvidence& evidence) {
    evidence.lookAsked(1, true);
    EXPECT_TRUE(evidence.lookAnswered(output(7, false)));
    EXPECT_FALSE(evidence.lookEnded());
    evidence.event(Facility::SourceOutput, true, 1);
    evidence.outputRemoved(1);
    evidence.event(Facility::Client, true, 7);
}

TEST(PulseEvidence, WhatCapturedSinceTheLastSnapshotCountsInTheNext) {
    struct Case {
        const char* what;
        std::function<void(PulseEvidence&)> events;
        Listed listed;
        Outputs expected;
        bool outdated;
    };
    const std::vector<Case> cases = {
        {"nothing happened: the list as it is",
         [](PulseEvidence&) {},
         {{{1, output(7, true)}}, {}},
         {{7, true}},
         false},
        {"uncorked and corked again between reads: a change nobody can see",
         [](PulseEvidence& evidence) {
             count(evidence, {{{1, output(7, true)}}, {}});
             evidence.lookAsked(1, false);
             EXPECT_TRUE(evidence.lookAnswered(output(7, true)));
             EXPECT_FALSE(evidence.lookEnded());
         },
         {{{1, output(7, true)}}, {}},
         {{7, false}},
         true},
        {"a stream just made, corked: not yet captured",
         [](PulseEvidence& evidence) {
             evidence.lookAsked(1, true);
             EXPECT_FALSE(evidence.lookAnswered(output(7, true)));
             EXPECT_FALSE(evidence.lookEnded());
         },
         {{{1, output(7, true)}}, {}},
         {{7, true}},
         false},
        {"a stream that ran and went, its process living on", recordedAndWent, {}, {{7, false}}, true},
        {"gone before its look: the client that left right after it is its owner",
         [](PulseEvidence& evidence) {
             evidence.lookAsked(1, true);
             evidence.event(Facility::SourceOutput, true, 1);
             evidence.outputRemoved(1);
             evidence.event(Facility::Client, true, 7);
             EXPECT_TRUE(evidence.lookEnded());
         },
         {},
         {{7, false}},
         true},
        {"gone before its look, another event between: the server's",
         [](PulseEvidence& evidence) {
             evidence.lookAsked(1, true);
             evidence.event(Facility::SourceOutput, true, 1);
             evidence.event(Facility::Other, false, 3);
             evidence.event(Facility::Client, true, 7);
             EXPECT_TRUE(evidence.lookEnded());
         },
         {},
         {{std::nullopt, false}},
         true},
        {"a stream that cannot be looked at counts",
         [](PulseEvidence& evidence) { evidence.notLookable(3); },
         {},
         {{std::nullopt, false}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PulseEvidence evidence;
        c.events(evidence);
        EXPECT_EQ(count(evidence, c.listed), c.expected);
        EXPECT_EQ(evidence.lastSnapshotOutdated(), c.outdated);
        // Counted once: the next snapshot shows the list as it is.
        EXPECT_EQ(count(evidence, c.listed).size(), c.listed.outputs.size());
    }
}

} // namespace
