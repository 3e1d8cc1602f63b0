// The records: kept as the server tells of its clients, and the claims judged
// in them. What a read makes of them is in ledger_read.cpp.

#include "client_ledger.hpp"

#include <algorithm>
#include <iterator>

#include "debug_reason.hpp"
#include "procfs.hpp"

namespace tarnlow::os {

namespace {

// How many holders of connections seen appearing are looked at first.
constexpr std::size_t kRecentHolders = 16;

bool judgedHere(const ServerClient& client) {
    return client.word == ServerClient::Word::Claim && client.pid > 0 && !client.via && client.claim.pid;
}

} // namespace

ClientLedger::Record& ClientLedger::told(const ServerClient& client, bool bump) {
    auto [entry, added] = records_.try_emplace(client.number);
    Record& record = entry->second;
    // A client gone is gone for good: no number is given again.
    if (!added && record.client.gone && !client.gone) return record;
    if (!added && record.client == client) return record;
    // A verdict, and where a claim was mapped, are about the claim judged.
    if (!added && record.client.claim != client.claim) {
        record.claimHeld.reset();
        record.believed.reset();
    }
    record.client = client;
    if (bump) changes_.bump();
    return record;
}

// A pulse client's connection is taken at its first word, before its claim
// comes in a round trip of its own: a client that records for a moment may
// have closed it by then, and its claim is then judged by who held it.
void ClientLedger::appeared(const ServerClient& client) {
    Record& record = told(client, true);
    if (client.word == ServerClient::Word::Claim && client.pid > 0 && !client.via && !record.connection)
        record.connection = newConnection(client.pid);
    look(record);
}

void ClientLedger::changed(const ServerClient& client) { look(told(client, true)); }

// As a client appears or changes, while its connection is open: whether its
// process lives; and a pulse client's claim, judged with every connected
// client that claims the same process.
void ClientLedger::look(Record& record) {
    const ServerClient& client = record.client;
    if (client.word == ServerClient::Word::Kernel && client.pid > 0 && !client.gone && !record.aliveWhenTold &&
        facts_.alive(client.pid))
        record.aliveWhenTold = true;
    if (judgedHere(client)) judgeAll(*client.claim.pid);
}

// The connection new to server since the last look, by the server's own
// ends: one accepted since whose client closed it already is new too (the
// server has not noticed yet). One new: this client's. Several (the look came
// late): one of them, where one process made them all, as a client that
// probes a device makes connection after connection; else none, for two
// clients connecting at once cannot be told apart. (A client whose
// connection the server has closed since is gone already, and is never told
// to claim anything.) Nothing at the first look: every connection is new to it.
std::optional<ClientLedger::Connection> ClientLedger::newConnection(pid_t server) {
    const auto accepted = facts_.serverConnections(server);
    if (!accepted) return std::nullopt;
    auto [entry, first] = knownConnections_.try_emplace(server);
    std::vector<ino_t>& known = entry->second;
    std::vector<ino_t> held;
    std::vector<const AcceptedConnection*> fresh;
    for (const auto& connection : *accepted) {
        held.push_back(connection.own);
        if (!std::binary_search(known.begin(), known.end(), connection.own)) fresh.push_back(&connection);
    }
    std::sort(held.begin(), held.end());
    // What the server holds no more is of no more use.
    std::erase_if(known, [&](ino_t own) { return !std::binary_search(held.begin(), held.end(), own); });
    if (first) known = std::move(held);
    if (first || fresh.empty()) return std::nullopt;
    std::vector<std::optional<pid_t>> makers;
    for (const auto* connection : fresh) makers.push_back(makerOf(server, *connection));
    const bool oneMaker = makers.front() && std::all_of(makers.begin(), makers.end(),
                                                        [&](const auto& maker) { return maker == makers.front(); });
    const std::size_t taken = fresh.size() == 1 || oneMaker ? 1 : fresh.size();
    for (std::size_t i = 0; i < taken; ++i)
        known.insert(std::upper_bound(known.begin(), known.end(), fresh[i]->own), fresh[i]->own);
    if (fresh.size() > 1 && !oneMaker) {
        debugReason("a pulse client appeared with " + std::to_string(fresh.size()) +
                    " connections new to its server, made by several processes: its own cannot be told");
        return std::nullopt;
    }
    if (!makers.front()) debugReason("nobody was found making or holding a pulse client's connection as it appeared");
    return Connection{fresh.front()->own, makers.front()};
}

// Who made a connection: the kernel's credentials of it, where they can be
// read; else who holds the client's end, while it is open.
std::optional<pid_t> ClientLedger::makerOf(pid_t server, const AcceptedConnection& connection) {
    if (auto maker = facts_.connectorOf(server, connection)) return maker;
    return connection.client != 0 ? holderOf(connection.client) : std::nullopt;
}

// Who holds a client's connection: the processes that held one before or
// are claimed, first; every process at most every kWalkEvery.
std::optional<pid_t> ClientLedger::holderOf(ino_t end) {
    std::vector<pid_t> candidates = recentHolders_;
    for (const auto& [number, record] : records_)
        if (!record.client.gone && record.client.word == ServerClient::Word::Claim && record.client.claim.pid)
            candidates.push_back(*record.client.claim.pid);
    const auto now = Clock::now();
    const bool everyone = !walkedAt_ || now - *walkedAt_ >= kWalkEvery;
    const auto holder = facts_.holderOf(end, candidates, everyone);
    const bool known = holder && std::find(candidates.begin(), candidates.end(), *holder) != candidates.end();
    if (everyone && !known) walkedAt_ = now;
    if (holder && !known) {
        recentHolders_.insert(recentHolders_.begin(), *holder);
        if (recentHolders_.size() > kRecentHolders) recentHolders_.pop_back();
    }
    return holder;
}

// The pulse servers' connections as a read finds them, so that the first
// client to appear after it has one new connection to be told by.
void ClientLedger::knowConnections(const CapturePicture& picture) {
    for (const auto& client : picture.clients) {
        if (client.word != ServerClient::Word::Claim || client.pid <= 0 || client.via ||
            knownConnections_.count(client.pid))
            continue;
        if (const auto accepted = facts_.serverConnections(client.pid)) {
            auto& own = knownConnections_[client.pid];
            for (const auto& connection : *accepted) own.push_back(connection.own);
            std::sort(own.begin(), own.end());
        }
    }
}

// Connections claimed made that it holds no more: those of its claimants,
// seen made by it as they appeared, closed since or handed to another
// process (a recorder that leaves its connection to a child as it ends); and
// those the server still holds whose client end is closed, made by claimed as
// the kernel's credentials of them tell (a client that left before the tool
// first looked, whose server has not noticed yet).
std::size_t ClientLedger::closedConnections(pid_t claimed, pid_t server, const std::vector<std::uint64_t>& claimants) {
    const auto accepted = facts_.serverConnections(server);
    if (!accepted) return 0;
    std::vector<ino_t> closed;
    for (std::uint64_t number : claimants) {
        const Record& record = records_.at(number);
        if (!record.connection || record.connection->maker != claimed || record.client.pid != server) continue;
        const ino_t end = record.connection->own;
        const auto open = std::find_if(accepted->begin(), accepted->end(),
                                       [&](const auto& c) { return c.own == end && c.client != 0; });
        if (open == accepted->end() || facts_.holderOf(open->client, {claimed}, false) != claimed)
            closed.push_back(end);
    }
    for (const auto& connection : *accepted)
        if (connection.client == 0 && std::find(closed.begin(), closed.end(), connection.own) == closed.end() &&
            facts_.connectorOf(server, connection) == claimed)
            closed.push_back(connection.own);
    return closed.size();
}

// As a client goes, the others that claim its process are judged again
// without it: one may have been judged while it was going.
void ClientLedger::gone(std::uint64_t number) {
    auto found = records_.find(number);
    if (found == records_.end() || found->second.client.gone) return;
    found->second.client.gone = true;
    changes_.bump();
    if (judgedHere(found->second.client)) judgeAll(*found->second.client.claim.pid);
}

// The next connection tells of every client anew (a server started again
// numbers its clients afresh).
void ClientLedger::lost() {
    records_.clear();
    sandboxes_.clear();
    knownConnections_.clear();
    changes_.bump();
}

std::vector<std::uint64_t> ClientLedger::claimants(pid_t claimed, std::uint64_t also) const {
    std::vector<std::uint64_t> numbers;
    for (const auto& [number, record] : records_) {
        const ServerClient& client = record.client;
        if (number == also || (!client.gone && client.word == ServerClient::Word::Claim && client.claim.pid == claimed))
            numbers.push_back(number);
    }
    return numbers;
}

// Every connected client's claim of claimed, each judged with all of them as
// its claimants; one judgement for each pulse server and binary named: what
// the process runs and holds is the same for every claim of it.
void ClientLedger::judgeAll(pid_t claimed) {
    const auto group = claimants(claimed);
    std::map<std::pair<pid_t, std::string>, ClaimVerdict> verdicts;
    for (std::uint64_t number : group) {
        Record& record = records_.at(number);
        const ServerClient& client = record.client;
        if (!judgedHere(client)) continue;
        auto key = std::make_pair(client.pid, client.claim.binary);
        auto found = verdicts.find(key);
        if (found == verdicts.end())
            found = verdicts
                        .emplace(key, judgeClaim(facts_, claimed, client.claim.binary, client.pid, group.size(),
                                                 closedConnections(claimed, client.pid, group)))
                        .first;
        // A check that could not be made changes nothing: the claim stands as last judged.
        if (found->second == ClaimVerdict::Unknown) continue;
        const bool held = found->second == ClaimVerdict::Holds;
        if (record.claimHeld != held) changes_.bump();
        record.claimHeld = held;
    }
}

// At a read, a claim not believed yet (none held while its process lives):
// judged now. One that failed is judged again at every read, for what the
// claimed process holds may have been on its way to it when it was judged (a
// connection passed over a socket is in nobody's descriptors until it is
// taken).
bool ClientLedger::judge(Record& record, std::uint64_t number) {
    const ServerClient& client = record.client;
    if (!client.claim.pid || *client.claim.pid <= 0 || client.claim.binary.empty()) return false;
    const pid_t pid = *client.claim.pid;
    if (!facts_.alive(pid)) return false; // a verdict is about a process that lives
    const auto group = claimants(pid, number);
    const auto verdict = client.via ? judgeClaimThrough(facts_, pid, client.claim.binary, *client.via, group.size())
                                    : judgeClaim(facts_, pid, client.claim.binary, client.pid, group.size(),
                                                 closedConnections(pid, client.pid, group));
    if (verdict == ClaimVerdict::Unknown) return false; // no verdict: checked again next time
    record.claimHeld = verdict == ClaimVerdict::Holds;
    return *record.claimHeld;
}

// The processes of sandboxes that a pulse client's claim, as a pid in its
// sandbox, maps to (sandbox_claims.hpp). Looked for again when the clients
// claiming the pid, or what they say, or the pulse server change, or a
// process found for them has ended.
std::vector<pid_t> ClientLedger::sandboxed(const Record& record, std::uint64_t number) {
    const ServerClient& client = record.client;
    const pid_t inner = *client.claim.pid;
    std::vector<SandboxClaimant> claimants;
    for (std::uint64_t other : this->claimants(inner, number)) {
        const ClientClaim& claim = records_.at(other).client.claim;
        claimants.push_back({other, claim.binary, claim.appId});
    }
    auto found = sandboxes_.find(inner);
    const auto ended = [&](const Sandboxed& kept) {
        for (const auto& [claimant, processes] : kept.mapping.processes)
            if (std::any_of(processes.begin(), processes.end(), [&](pid_t pid) { return !facts_.alive(pid); }))
                return true;
        return false;
    };
    if (found == sandboxes_.end() || found->second.server != client.pid || found->second.claimants != claimants ||
        ended(found->second)) {
        auto mapping = mapSandboxClaims(facts_, inner, claimants, client.pid);
        if (!mapping.complete) {
            sandboxes_.erase(inner); // made again next time
            return mapping.processes[number];
        }
        found =
            sandboxes_.insert_or_assign(inner, Sandboxed{client.pid, std::move(claimants), std::move(mapping)}).first;
    }
    return found->second.mapping.processes[number];
}

// The processes a pulse client's stream is reported under: the claimed one
// when the claim holds; else, for a client of a pulse server here, the
// processes of sandboxes that its claim maps to. None: the server answers
// for it.
std::vector<pid_t> ClientLedger::claimedProcesses(Record& record, std::uint64_t number) {
    if (judge(record, number)) return {*record.client.claim.pid};
    const ServerClient& client = record.client;
    // A server outside this pid namespace (via) has no sandbox below it here.
    if (client.via || client.pid <= 0 || !client.claim.pid || *client.claim.pid <= 0) return {};
    auto processes = sandboxed(record, number);
    if (!processes.empty()) record.believed = processes.front();
    return processes;
}

void ClientLedger::forgetGone() {
    std::erase_if(records_, [](const auto& entry) { return entry.second.client.gone; });
    // Nor is a sandbox's mapping kept for a pid nobody claims any more.
    std::erase_if(sandboxes_, [&](const auto& entry) { return claimants(entry.first).empty(); });
}

} // namespace tarnlow::os
