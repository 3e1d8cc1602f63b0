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

void PulseEvidence::clientLooked(std::uint32_t index, PaClient client, bool holds, bool fails) {
    LookedClient& looked = lookedClients_[index];
    looked.refuted = looked.refuted || fails; // once refuted, for good
    looked.confirmed = looked.confirmed || holds;
    looked.client = std::move(client);
}

std::vector<OpenClaim> PulseEvidence::connectedClaims() const {
    std::map<std::uint32_t, const PaClient*> connected;
    for (const auto& [index, client] : lastClients_)
        if (!client.gone) connected[index] = &client;
    for (const auto& [index, looked] : lookedClients_) connected[index] = &looked.client;
    std::vector<OpenClaim> claims;
    for (const auto& [index, client] : connected)
        if (client->claimedPid && !leftClients_.count(index))
            claims.push_back({index, *client->claimedPid, client->claimedBinary});
    return claims;
}

void PulseEvidence::claimJudged(std::uint32_t index, ClaimVerdict verdict) {
    auto looked = lookedClients_.find(index);
    if (looked == lookedClients_.end()) {
        auto last = lastClients_.find(index);
        if (last == lastClients_.end()) return;
        looked = lookedClients_.emplace(index, LookedClient{last->second}).first;
    }
    looked->second.confirmed = looked->second.confirmed || verdict == ClaimVerdict::Holds;
    looked->second.refuted = looked->second.refuted || verdict == ClaimVerdict::Fails;
    looked->second.claim.judged(verdict);
}

// Whether a client gone since the last snapshot was a process that has ended,
// by a claim its live process confirmed and nothing refuted: what it leaves
// behind records nothing. A claim never seen confirmed (a pid that was dead or
// unreadable at every look) may be a liar's, and its streams count.
bool PulseEvidence::leftoverOfEndedProcess(std::uint32_t client, const std::function<bool(pid_t)>& ended) const {
    if (!leftClients_.count(client)) return false;
    auto looked = lookedClients_.find(client);
    return looked != lookedClients_.end() && looked->second.confirmed && !looked->second.refuted &&
           looked->second.client.claimedPid && !looked->second.client.claimedBinary.empty() &&
           ended(*looked->second.client.claimedPid);
}

void PulseEvidence::count(PaSnapshot& reading, std::vector<std::pair<std::uint32_t, PaOutputState>>& listed,
                          const std::function<bool(pid_t)>& ended) {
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
    countGone(reading, ended);
    // What held while each client was connected, for one gone by the next read.
    for (auto& [index, client] : reading.clients)
        if (auto looked = lookedClients_.find(index); looked != lookedClients_.end())
            client.heldWhileOpen = looked->second.claim.heldWhileOpen();
    lastClients_ = reading.clients;
    for (const auto& [client, removed] : leftClients_) lookedClients_.erase(client);
    leftClients_.clear();
    captured_.clear();
}

// Those that captured and are gone since, as they were last known.
void PulseEvidence::countGone(PaSnapshot& reading, const std::function<bool(pid_t)>& ended) {
    for (auto& [index, output] : captured_) {
        PaSourceOutput gone = output.value_or(PaSourceOutput{});
        if (!output) {
            // Gone before it could be looked at: a client's whose streams
            // were removed with it, if one left just after it.
            for (const auto& [client, removed] : leftClients_)
                if (std::find(removed.begin(), removed.end(), index) != removed.end()) gone.client = client;
        }
        // A killed process's stream, gone with its client: not a recorder,
        // and not the server's either.
        if (gone.client && !reading.clients.count(*gone.client) && leftoverOfEndedProcess(*gone.client, ended))
            continue;
        outdated_ = true;
        gone.corked = false;
        // Its client, gone with it, as it was: a process that has ended is
        // then known for what it was, and left out.
        if (gone.client && !reading.clients.count(*gone.client)) {
            if (auto client = lastClients_.find(*gone.client); client != lastClients_.end())
                reading.clients.insert(*client).first->second.gone = true;
            else if (auto looked = lookedClients_.find(*gone.client); looked != lookedClients_.end())
                reading.clients.emplace(*gone.client, looked->second.client).first->second.gone = true;
        }
        reading.sourceOutputs.push_back(std::move(gone));
    }
}

void PulseEvidence::connectionGone() {
    looks_.clear();
    lookedClients_.clear();
    leftClients_.clear();
    removedRun_.clear();
}

} // namespace tarnlow::os
