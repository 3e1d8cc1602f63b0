#include "pipewire_connection.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "callback_guard.hpp"
#include "debug_reason.hpp"
#include "read_deadline.hpp"
#include "sound_server.hpp"

namespace tarnlow::os {

namespace {

// When nothing changes, every this many reads the server is asked what this
// client may see, an answer that also tells that it still answers: one
// message, and one wake for the answer, every 8 s at the tool's pace.
constexpr unsigned kAskEvery = 4;
// A read takes this many rounds at most to bring in what objects bound meanwhile
// say of themselves; a read whose view of the graph is not confirmed yet takes
// up to kCheckRounds.
constexpr int kDescribingRounds = 8;
constexpr int kCheckRounds = 16;

std::string errorText(int error) { return std::strerror(error); }

// Whether a core error means the connection is gone: the socket failed or
// the server could not follow what was said. Other errors concern one object.
bool connectionLost(int res) {
    switch (-res) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
    case EPROTO:
    case EBADMSG:
    case EIO:
        return true;
    default:
        return false;
    }
}

} // namespace

const pw_core_events PipeWireConnection::kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .done = onDone,
    .error = onError,
};

PipeWireConnection::~PipeWireConnection() {
    clientHandler_ = nullptr; // whoever listens may be going too
    disconnect();
}

bool PipeWireConnection::connect() {
    const bool started = runtime_.start([this] {
        servedByLoop_ = true;
        runtime_.dispatchPending();
    });
    if (!started) return false;
    socket_.connecting();
    core_ = pw_context_connect(runtime_.context(), pw_properties_new(PW_KEY_APP_NAME, "tarnlow", nullptr), 0);
    if (!core_) {
        debugReason("pipewire: no server answers: " + errorText(errno));
        return false;
    }
    socket_.connected();
    broken_ = false;
    lostBecause_.clear();
    graphChanged(false);
    livenessSeq_ = -1;
    view_.reset();
    samePidNamespace_.reset();
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
    if (!registry_.attach(core_)) {
        debugReason("pipewire: the server gives no registry: " + errorText(errno));
        disconnect();
        return false;
    }
    return true;
}

void PipeWireConnection::disconnect() {
    if (!core_) return;
    registry_.detach();
    if (clientHandler_) clientHandler_(ClientNews::Lost, PwClient{});
    graphChanged(false);
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
    socket_.forget();
}

void PipeWireConnection::graphChanged(bool captureMayChange) {
    dirty_ = true;
    changes_.bump();
    if (captureMayChange && changeHandler_) changeHandler_();
}

bool PipeWireConnection::roundTrip(Clock::time_point deadline) {
    synced_ = false;
    registry_.roundTripBegins();
    pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    ReadDeadline wait(deadline);
    while (!synced_ && !broken_) {
        const int dispatched = pw_loop_iterate(runtime_.loop(), wait.nextWait<std::chrono::milliseconds>());
        rethrowKept(); // what a callback threw, out here
        if (dispatched < 0 && dispatched != -EINTR) {
            debugReason("pipewire: the loop failed: " + errorText(-dispatched));
            return false;
        }
        if (wait.goesOn(dispatched > 0)) continue;
        if (!synced_ && !broken_)
            debugReason(wait.silent() ? "pipewire: the server has said nothing for " +
                                            std::to_string(kSilence.count()) + " ms while asked"
                                      : std::string("pipewire: the server has not finished a read in time"));
        return synced_ && !broken_;
    }
    return !broken_;
}

bool PipeWireConnection::refresh(std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    // A view found restricted is given up for a new connection's: a client
    // cannot raise its own permissions, but a new one is given the default.
    // Twice in a read at most: a restriction that keeps coming back cannot be
    // read past, and the read fails.
    for (int view = 0; view < 3; ++view) {
        if (core_ && broken_) disconnect();
        if (!core_ && !connect()) return false;
        // What the server sent is handled as it comes by the main loop, before
        // any poll runs; a caller without one has it handled here.
        if (!servedByLoop_) dispatchPending();
        if (!broken_) {
            if (!dirty_ && registry_.unanswered() == 0) return stillAnswering(now);
            if (readGraph(now + timeout)) return true;
        }
        if (!view_.restricted()) break;
    }
    // Why, when a reason was not given where the read failed.
    if (view_.restricted())
        debugReason("pipewire: this client's view of the graph is restricted, on new connections too");
    else if (!lostBecause_.empty())
        debugReason(lostBecause_);
    broken_ = true; // lost, hung or restricted: start over next time
    return false;
}

// Objects bound while waiting describe themselves after the answer, and a
// node's format comes after its description: more rounds bring them in.
// Each round also asks what this client may see. The server answers in order,
// so an object hidden after the answer is told of after it: an object gone
// since the last answer may be hidden, and is asked about again. The graph the
// picture is made from is then the one the last answer covers, and what came
// after it (objects added, none taken away).
bool PipeWireConnection::readGraph(Clock::time_point deadline) {
    for (int round = 0; round < kCheckRounds; ++round) {
        view_.ask(registry_.ownClient(), Clock::now());
        if (!roundTrip(deadline)) {
            broken_ = true;
            return false;
        }
        if (view_.confirmed() && (registry_.unanswered() == 0 || round + 1 >= kDescribingRounds)) break;
    }
    // Objects hidden and shown again, round after round, would come back each
    // time without their description: without their state and their links, a
    // recorder among them would be missing. That is no view of the graph.
    if (!view_.confirmed() || (registry_.unanswered() > 0 && registry_.goneCameBack())) {
        view_.restrict();
        broken_ = true;
        return false;
    }
    // Whatever came in meanwhile is in the graph already.
    dirty_ = false;
    livenessSeq_ = -1;
    registry_.readDone();
    return true;
}

// Nothing changed since the last round trip, and every change comes as an
// event that has been handled: the graph is the server's state now, for as
// long as the server is there to tell of changes, and this client may see all
// of it. Questions now and then, whose answers are not waited for, tell that
// it still is; one that stays unanswered for kSilence means a hung server (or
// a client object this one may no longer ask).
bool PipeWireConnection::stillAnswering(Clock::time_point now) {
    if (auto asked = view_.askedAt()) {
        if (now - *asked < kSilence) return true;
        debugReason("pipewire: the server has not told this client's permissions for " +
                    std::to_string(kSilence.count()) + " ms");
        broken_ = true;
        return false;
    }
    if (livenessSeq_ >= 0) {
        if (now - askedAt_ < kSilence) return true;
        debugReason("pipewire: the server has not answered a question for " + std::to_string(kSilence.count()) + " ms");
        broken_ = true;
        return false;
    }
    if (++quietReads_ % kAskEvery != 0) return true;
    // A restricted default over explicit grants for every object there is
    // changes nothing the server tells: only asking shows it. The answer
    // tells as well that the server still answers; until this client's own
    // object is announced, a question to the core does that.
    if (!view_.ask(registry_.ownClient(), now)) {
        livenessSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        askedAt_ = now;
    }
    return true;
}

void PipeWireConnection::permissionsTold(std::uint32_t index, std::uint32_t count, const pw_permission* permissions) {
    if (!view_.answered(index, count, permissions)) loseView();
}

std::optional<pid_t> PipeWireConnection::daemonPid() {
    return socket_.daemonPid([this] {
        std::vector<pid_t> candidates;
        for (const auto& [id, client] : graph().clients)
            if (client.securePid) candidates.push_back(*client.securePid);
        return candidates;
    });
}

bool PipeWireConnection::samePidNamespace() {
    if (!core_) return false;
    if (!samePidNamespace_) {
        auto own = graph().clients.find(registry_.ownClientId());
        if (own == graph().clients.end()) return false;
        samePidNamespace_ = own->second.securePid == getpid();
    }
    return *samePidNamespace_;
}

bool PipeWireConnection::forgetWhatEnded() {
    if (!registry_.evidence().forgetWhatEnded(registry_.graph())) return false;
    // The graph is the server's again, as the events told it: no question needed.
    changes_.bump();
    return true;
}

void PipeWireConnection::onDone(void* data, std::uint32_t id, int seq) {
    guarded([&] {
        auto* self = static_cast<PipeWireConnection*>(data);
        if (id != PW_ID_CORE) return;
        if (seq == self->pendingSeq_) self->synced_ = true;
        if (seq == self->livenessSeq_) self->livenessSeq_ = -1;
    });
}

void PipeWireConnection::onError(void* data, std::uint32_t id, int, int res, const char* message) {
    guarded([&] {
        // Errors about single objects come on the core too: a node that goes away
        // before our bind reaches the server fails the bind, and dropping its
        // proxy then draws "unknown resource". Those change nothing.
        auto* self = static_cast<PipeWireConnection*>(data);
        if (id == PW_ID_CORE && connectionLost(res) && !self->broken_) {
            self->broken_ = true;
            // Told when a read fails for it: a connection lost between reads is
            // made again at the next.
            self->lostBecause_ = "pipewire: the core answered an error: " + std::string(message ? message : "") + " (" +
                                 errorText(-res) + ")";
            self->graphChanged(true); // the next read says so at once
        }
    });
}

} // namespace tarnlow::os
