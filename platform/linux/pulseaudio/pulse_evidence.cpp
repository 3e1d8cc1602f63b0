#include "pulse_evidence.hpp"

#include <algorithm>

namespace tarnlow::os {

void PulseEvidence::event(Facility facility, bool removed, std::uint32_t index) {
    if (facility == Facility::Client && removed) {
        leftClients_[index] = std::move(removedRun_);
        removedRun_.clear();
    } else if (facility == Facility::SourceOutput && removed) {
        removedRun_.push_back(index);
    } else if (!(facility == Facility::SinkInput && removed)) {
        removedRun_.clear();
    }
}

void PulseEvidence::outputRemoved(std::uint32_t index) {
    auto known = outputs_.find(index);
    if (known == outputs_.end()) return;
    if (!known->second.output.corked) captured_[index] = known->second.output;
    // A look still to be answered finds it gone, and judges by what was known.
    if (std::none_of(looks_.begin(), looks_.end(), [&](const auto& look) { return look.first == index; }))
        outputs_.erase(known);
}

bool PulseEvidence::lookAnswered(PaOutputState now) {
    if (looks_.empty()) return false;
    const auto [index, added] = looks_.front();
    lookAnswered_ = true;
    auto known = outputs_.find(index);
    bool captured = !now.output.corked;
    if (!captured && !added) captured = known == outputs_.end() || !known->second.output.corked || known->second == now;
    if (captured) captured_[index] = now.output;
    outputs_[index] = std::move(now);
    return captured;
}

bool PulseEvidence::lookEnded() {
    if (looks_.empty()) return false;
    const std::uint32_t index = looks_.front().first;
    bool changed = false;
    if (!lookAnswered_) {
        // Gone already (or refused): what it was when last known, if known.
        auto known = outputs_.find(index);
        if (known != outputs_.end()) {
            captured_[index] = known->second.output;
            outputs_.erase(known);
        } else {
            captured_.try_emplace(index);
        }
        changed = true;
    }
    lookAnswered_ = false;
    looks_.pop_front();
    return changed;
}

void PulseEvidence::count(PaSnapshot& reading, std::vector<std::pair<std::uint32_t, PaOutputState>>& listed) {
    outdated_ = false;
    // What is known is what was listed, and what a look still to be answered
    // is to be judged by.
    std::unordered_map<std::uint32_t, PaOutputState> known;
    for (const auto& [index, added] : looks_)
        if (auto found = outputs_.find(index); found != outputs_.end()) known.insert(*found);
    outputs_ = std::move(known);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        auto& [index, state] = listed[i];
        auto counted = captured_.find(index);
        if (counted != captured_.end()) {
            if (reading.sourceOutputs[i].corked) outdated_ = true;
            reading.sourceOutputs[i].corked = false;
            captured_.erase(counted);
        }
        outputs_[index] = std::move(state);
    }
    countGone(reading);
    leftClients_.clear();
    captured_.clear();
}

// Those that captured and are gone since, as they were last known.
void PulseEvidence::countGone(PaSnapshot& reading) {
    for (auto& [index, output] : captured_) {
        PaSourceOutput gone = output.value_or(PaSourceOutput{});
        if (!output) {
            // Gone before it could be looked at: a client's whose streams
            // were removed with it, if one left just after it.
            for (const auto& [client, removed] : leftClients_)
                if (std::find(removed.begin(), removed.end(), index) != removed.end()) gone.client = client;
        }
        outdated_ = true;
        gone.corked = false;
        reading.sourceOutputs.push_back(std::move(gone));
    }
}

void PulseEvidence::connectionGone() {
    looks_.clear();
    leftClients_.clear();
    removedRun_.clear();
}

} // namespace tarnlow::os
