#include "pipewire_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <pipewire/impl-module.h>
#include <pipewire/version.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>

#include "debug_reason.hpp"
#include "descriptors.hpp"
#include "pipewire_props.hpp"
#include "sound_server.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

// When nothing changes, every this many reads the server is asked a question
// only to hear that it still answers.
constexpr unsigned kAskEvery = 4;
// A read takes this many rounds at most to bring in what objects bound meanwhile
// say of themselves; a read whose view of the graph is not confirmed yet takes
// up to kCheckRounds.
constexpr int kDescribingRounds = 8;
constexpr int kCheckRounds = 16;

std::string errorText(int error) { return std::strerror(error); }

} // namespace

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

namespace {

struct InLoop {
    pthread_t caller;
    bool elsewhere = false;
};

int noteThread(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
    auto* inLoop = static_cast<InLoop*>(data);
    inLoop->elsewhere = !pthread_equal(pthread_self(), inLoop->caller);
    return 0;
}

// Stops a data loop's thread. pw_data_loop_stop alone may hang when the
// thread has only just started: its stop request runs in the caller while
// the thread, not yet in its loop, goes on to wait there for good. So the
// thread is first seen to run a request of its own; should it never, it is
// left to wait, which costs nothing.
void stopDataLoop(pw_data_loop* loop) {
    InLoop inLoop{pthread_self()};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        pw_data_loop_invoke(loop, noteThread, 0, nullptr, 0, true, &inLoop);
        if (inLoop.elsewhere) {
            pw_data_loop_stop(loop);
            return;
        }
        usleep(1000);
    }
}

// Whether the library running (not the headers built against) starts the
// context's data loop only once it is asked for.
bool dataLoopStartsWhenAskedFor() {
    const char* version = pw_get_library_version();
    unsigned major = 0, minor = 0, micro = 0;
    if (!version || std::sscanf(version, "%u.%u.%u", &major, &minor, &micro) < 1) return false;
    return std::tuple(major, minor, micro) >= std::tuple(1u, 1u, 81u);
}

} // namespace

PipeWireConnection::~PipeWireConnection() {
    // The main loop must not watch, nor call back for, a loop that is gone.
    loopEvents_.reset();
    disconnect();
    if (context_) pw_context_destroy(context_);
    if (loop_) {
        pw_loop_leave(loop_);
        pw_loop_destroy(loop_);
    }
}

bool PipeWireConnection::connect() {
    // Before the loop opens its first descriptor, so that none of its own
    // can take a closed standard descriptor's number.
    keepStandardDescriptorsOpen();
    if (!loop_) {
        pw_init(nullptr, nullptr);
        pw_log_set_level(SPA_LOG_LEVEL_NONE); // nothing may reach standard error
        loop_ = pw_loop_new(nullptr);
        if (!loop_) {
            debugReason("pipewire: cannot make a loop: " + errorText(errno));
            return false;
        }
        pw_loop_enter(loop_);
        // Without a configuration: this client needs the native protocol only.
        // Nor D-Bus, which only realtime scheduling would use: not loading it
        // saves two libraries at start.
        context_ =
            pw_context_new(loop_, pw_properties_new(PW_KEY_CONFIG_NAME, "null", "support.dbus", "false", nullptr), 0);
        if (!context_) {
            debugReason("pipewire: cannot make a context: " + errorText(errno));
            return false;
        }
        // The context's realtime thread would only ever carry media; this
        // client has none, so it stays single-threaded. Since 1.1.81 the
        // library starts that thread only when the loop is asked for, and
        // asking for it starts it: there it is left alone.
        if (!dataLoopStartsWhenAskedFor()) stopDataLoop(pw_context_get_data_loop(context_));
        if (!pw_context_load_module(context_, "libpipewire-module-protocol-native", nullptr, nullptr)) {
            debugReason("pipewire: cannot load the native protocol module: " + errorText(errno));
            return false;
        }
        // Between polls the server's events are handled as they come, on the
        // main loop, so they never pile up in the socket.
        loopEvents_ = mainLoop().watchReadable(pw_loop_get_fd(loop_), [this] { dispatchQueued(); });
    }
    auto before = openDescriptors();
    core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, "tarnlow", nullptr), 0);
    if (!core_) {
        debugReason("pipewire: no server answers: " + errorText(errno));
        return false;
    }
    credentialsPid_.reset();
    daemon_.reset();
    socket_ = connectionSocket(before, credentialsPid_);
    broken_ = false;
    lostBecause_.clear();
    touched();
    livenessSeq_ = -1;
    permissionsAskedAt_.reset();
    viewConfirmed_ = false;
    restricted_ = false;
    samePidNamespace_.reset();
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = onDone;
        events.error = onError;
        return events;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = onGlobal;
        events.global_remove = onGlobalRemove;
        return events;
    }();
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) {
        debugReason("pipewire: the server gives no registry: " + errorText(errno));
        disconnect();
        return false;
    }
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    return true;
}

void PipeWireConnection::disconnect() {
    if (!core_) return;
    for (auto& [id, bound] : bound_) {
        spa_hook_remove(&bound->listener);
        pw_proxy_destroy(bound->proxy);
    }
    bound_.clear();
    graph_ = {};
    removed_.clear();
    reappeared_.clear();
    dropEvidence();
    touched();
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
    socket_ = -1;
    credentialsPid_.reset();
    daemon_.reset();
}

void PipeWireConnection::dispatchQueued() {
    servedByLoop_ = true;
    dispatchPending();
}

void PipeWireConnection::dispatchPending() {
    if (!loop_) return;
    // Bounded: a server that floods us cannot keep us here forever.
    for (int i = 0; i < 64 && pw_loop_iterate(loop_, 0) > 0; ++i) {}
}

bool PipeWireConnection::roundtrip(std::chrono::steady_clock::time_point deadline) {
    synced_ = false;
    requestsSinceSync_ = 0;
    pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    // A busy server is given time for as long as it keeps talking; one that
    // says nothing for kSilence, or has not finished by the deadline, is hung.
    auto quietUntil = std::chrono::steady_clock::now() + kSilence;
    while (!synced_ && !broken_) {
        auto now = std::chrono::steady_clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, quietUntil) - now);
        // Out of time, perhaps only because this process was stopped: what
        // the server sent meanwhile is read before it is judged silent.
        // Past the deadline that is one last look, however much comes.
        int dispatched = pw_loop_iterate(loop_, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (dispatched < 0 && dispatched != -EINTR) {
            debugReason("pipewire: the loop failed: " + errorText(-dispatched));
            return false;
        }
        if (dispatched > 0 && now < deadline) {
            quietUntil = std::chrono::steady_clock::now() + kSilence;
        } else if (left.count() <= 0) {
            if (!synced_ && !broken_)
                debugReason(now < deadline ? "pipewire: the server has said nothing for " +
                                                 std::to_string(kSilence.count()) + " ms while asked"
                                           : std::string("pipewire: the server has not finished a read in time"));
            return synced_ && !broken_;
        }
    }
    return !broken_;
}

bool PipeWireConnection::refresh(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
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
            if (!dirty_ && requestsSinceSync_ == 0) return stillAnswering(now);
            if (readGraph(now + timeout)) return true;
        }
        if (!restricted_) break;
    }
    // Why, when a reason was not given where the read failed.
    if (restricted_)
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
bool PipeWireConnection::readGraph(std::chrono::steady_clock::time_point deadline) {
    for (int round = 0; round < kCheckRounds; ++round) {
        askPermissions(std::chrono::steady_clock::now());
        if (!roundtrip(deadline)) {
            broken_ = true;
            return false;
        }
        if (viewConfirmed_ && (requestsSinceSync_ == 0 || round + 1 >= kDescribingRounds)) break;
    }
    // Objects hidden and shown again, round after round, would come back each
    // time without their description: without their state and their links, a
    // recorder among them would be missing. That is no view of the graph.
    if (!viewConfirmed_ || (requestsSinceSync_ > 0 && !reappeared_.empty())) {
        restricted_ = true;
        broken_ = true;
        return false;
    }
    // Whatever came in meanwhile is in the graph already.
    dirty_ = false;
    livenessSeq_ = -1;
    removed_.clear();
    reappeared_.clear();
    return true;
}

std::uint32_t PipeWireConnection::ownClientId() const {
    return core_ ? pw_proxy_get_bound_id(reinterpret_cast<pw_proxy*>(pw_core_get_client(core_))) : SPA_ID_INVALID;
}

// Asks for this client's permissions, unless a question is still unanswered:
// its answer comes first, and covers everything told before it.
void PipeWireConnection::askPermissions(std::chrono::steady_clock::time_point now) {
    if (permissionsAskedAt_) return;
    auto own = bound_.find(ownClientId());
    if (own == bound_.end()) return; // not announced yet; the next round asks
    pw_client_get_permissions(reinterpret_cast<pw_client*>(own->second->proxy), 0, UINT32_MAX);
    permissionsAskedAt_ = now;
}

// Nothing changed since the last round trip, and every change comes as an
// event that has been handled: the graph is the server's state now, for as
// long as the server is there to tell of changes. A question now and then,
// whose answer is not waited for, tells that it is; one that stays unanswered
// for kSilence means a hung server.
bool PipeWireConnection::stillAnswering(std::chrono::steady_clock::time_point now) {
    // A restricted default over explicit grants for every object there is
    // changes nothing the server tells: only asking shows it, so every poll
    // asks. An answer that does not come is a hung server, or a client
    // object this one may no longer ask.
    if (permissionsAskedAt_ && now - *permissionsAskedAt_ >= kSilence) {
        debugReason("pipewire: the server has not told this client's permissions for " +
                    std::to_string(kSilence.count()) + " ms");
        broken_ = true;
        return false;
    }
    askPermissions(now);
    if (livenessSeq_ >= 0) {
        if (now - askedAt_ < kSilence) return true;
        debugReason("pipewire: the server has not answered a question for " + std::to_string(kSilence.count()) + " ms");
        broken_ = true;
        return false;
    }
    if (++quietReads_ % kAskEvery == 0) {
        livenessSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        askedAt_ = now;
    }
    return true;
}

std::optional<pid_t> PipeWireConnection::daemonPid() {
    if (daemon_ || socket_ < 0) return daemon_;
    std::vector<pid_t> candidates;
    for (const auto& [id, client] : graph_.clients)
        if (client.securePid) candidates.push_back(*client.securePid);
    daemon_ = daemonAtOtherEnd(socket_, credentialsPid_, candidates);
    return daemon_;
}

bool PipeWireConnection::samePidNamespace() {
    if (!core_) return false;
    if (!samePidNamespace_) {
        auto own = graph_.clients.find(pw_proxy_get_bound_id(reinterpret_cast<pw_proxy*>(pw_core_get_client(core_))));
        if (own == graph_.clients.end()) return false;
        samePidNamespace_ = own->second.securePid == getpid();
    }
    return *samePidNamespace_;
}

void PipeWireConnection::bind(std::uint32_t id, const char* type, std::uint32_t version, const void* events) {
    auto bound = std::make_unique<Bound>();
    bound->connection = this;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
    if (!bound->proxy) return;
    pw_proxy_add_object_listener(bound->proxy, &bound->listener, events, bound.get());
    bound_[id] = std::move(bound);
    ++requestsSinceSync_;
    changed();
}

void PipeWireConnection::forget(std::uint32_t id) {
    // Kept in the graph until the next picture: what it did since the last one counts.
    if (graph_.nodes.count(id) + graph_.links.count(id) + graph_.clients.count(id) > 0 && departed_.insert(id).second) {
        changed();
        // Removed, or hidden from this client: only its permissions tell.
        viewConfirmed_ = false;
        removed_.insert(id);
    }
    auto found = bound_.find(id);
    if (found == bound_.end()) return;
    spa_hook_remove(&found->second->listener);
    pw_proxy_destroy(found->second->proxy);
    bound_.erase(found);
}

// The server gives a removed object's id to a new one: the removed object,
// still kept for the next picture, is kept under an id of its own, and so are
// the references to it (the links of a node, the nodes of a client: all
// removed with it).
void PipeWireConnection::keepApart(std::uint32_t id) {
    if (!departed_.erase(id)) return;
    const std::uint32_t apart = 0x80000000u + apartId_++;
    if (auto node = graph_.nodes.extract(id)) {
        node.key() = apart;
        graph_.nodes.insert(std::move(node));
        for (auto& [linkId, link] : graph_.links) {
            if (link.output == id) link.output = apart;
            if (link.input == id) link.input = apart;
        }
        std::replace(stoppedNodes_.begin(), stoppedNodes_.end(), id, apart);
    } else if (auto link = graph_.links.extract(id)) {
        link.key() = apart;
        graph_.links.insert(std::move(link));
        std::replace(unlinked_.begin(), unlinked_.end(), id, apart);
    } else if (auto client = graph_.clients.extract(id)) {
        client.key() = apart;
        graph_.clients.insert(std::move(client));
        for (auto& [nodeId, node] : graph_.nodes)
            if (node.clientId == id) node.clientId = apart;
    }
    departed_.insert(apart);
}

bool PipeWireConnection::pictureTaken() {
    if (stoppedNodes_.empty() && unlinked_.empty() && departed_.empty()) return false;
    for (auto id : stoppedNodes_)
        if (auto node = graph_.nodes.find(id); node != graph_.nodes.end()) node->second.running = false;
    for (auto id : unlinked_)
        if (auto link = graph_.links.find(id); link != graph_.links.end()) link->second.negotiated = false;
    for (auto id : departed_) {
        graph_.nodes.erase(id);
        graph_.links.erase(id);
        graph_.clients.erase(id);
    }
    dropEvidence();
    // The graph is the server's again, as the events told it: no question needed.
    ++generation_;
    return true;
}

void PipeWireConnection::dropEvidence() {
    stoppedNodes_.clear();
    unlinked_.clear();
    departed_.clear();
}

void PipeWireConnection::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t version,
                                  const spa_dict* props) {
    auto* self = static_cast<PipeWireConnection*>(data);
    if (self->removed_.count(id)) self->reappeared_.insert(id);
    self->keepApart(id);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = onNodeInfo;
            e.param = onNodeParam;
            return e;
        }();
        // The owner and class as the server announced them.
        auto facts = nodeFacts(props);
        PwNode& node = self->graph_.nodes[id];
        node.clientId = facts.clientId;
        node.mediaClass = std::move(facts.mediaClass);
        self->bind(id, type, std::min<std::uint32_t>(version, PW_VERSION_NODE), &events);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        static const pw_link_events events = [] {
            pw_link_events e{};
            e.version = PW_VERSION_LINK_EVENTS;
            e.info = onLinkInfo;
            return e;
        }();
        self->graph_.links[id];
        self->bind(id, type, std::min<std::uint32_t>(version, PW_VERSION_LINK), &events);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = onClientInfo;
            e.permissions = onClientPermissions;
            return e;
        }();
        auto facts = clientFacts(props);
        // Ids are given again to new objects; serials (PipeWire 0.3.44 on) never are.
        self->graph_.clients[id] = PwClient{facts.serial ? facts.serial : id, facts.securePid, std::nullopt, ""};
        self->bind(id, type, std::min<std::uint32_t>(version, PW_VERSION_CLIENT), &events);
    }
}

void PipeWireConnection::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<PipeWireConnection*>(data);
    // Neither the core nor this client's own object goes while connected:
    // they were hidden from it, and it cannot ask what else is.
    if (id == PW_ID_CORE || id == self->ownClientId()) self->viewRestricted();
    self->forget(id);
}

void PipeWireConnection::onDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<PipeWireConnection*>(data);
    if (id != PW_ID_CORE) return;
    if (seq == self->pendingSeq_) self->synced_ = true;
    if (seq == self->livenessSeq_) self->livenessSeq_ = -1;
}

void PipeWireConnection::onError(void* data, std::uint32_t id, int, int res, const char* message) {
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
        self->changed(); // the next read says so at once
    }
}

void PipeWireConnection::onNodeInfo(void* data, const pw_node_info* info) {
    auto* bound = static_cast<Bound*>(data);
    auto* self = bound->connection;
    auto found = self->graph_.nodes.find(bound->id);
    if (found == self->graph_.nodes.end()) return;
    PwNode& node = found->second;
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) {
        auto& stopped = self->stoppedNodes_;
        const bool wasStopped = std::find(stopped.begin(), stopped.end(), bound->id) != stopped.end();
        if (info->state == PW_NODE_STATE_RUNNING) {
            if (wasStopped) std::erase(stopped, bound->id);
            if (!node.running) self->changed();
            node.running = true;
        } else if (node.running && !wasStopped) {
            // It ran since the last picture: it counts in the next one.
            stopped.push_back(bound->id);
            self->changed();
        }
    }
    // What the node was set up as; a client may rewrite its node's
    // properties later, which makes nothing a level meter or a filter.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props && !bound->described) {
        bound->described = true;
        self->touched();
        auto facts = nodeFacts(info->props);
        node.linkGroup = std::move(facts.linkGroup);
        node.peakMode = facts.peakMode;
        node.nullSink = facts.nullSink;
        if (node.peakMode) {
            // Only its format tells whether it is a level meter.
            std::uint32_t ids[] = {SPA_PARAM_Format};
            pw_node_subscribe_params(reinterpret_cast<pw_node*>(bound->proxy), ids, 1);
            ++self->requestsSinceSync_;
        }
    }
}

void PipeWireConnection::onNodeParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                                     const spa_pod* param) {
    auto* bound = static_cast<Bound*>(data);
    auto found = bound->connection->graph_.nodes.find(bound->id);
    if (id != SPA_PARAM_Format || found == bound->connection->graph_.nodes.end()) return;
    PwNode& node = found->second;
    std::optional<std::uint32_t> rate;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    spa_audio_info_raw raw{};
    if (param && spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 && mediaType == SPA_MEDIA_TYPE_audio &&
        mediaSubtype == SPA_MEDIA_SUBTYPE_raw && spa_format_audio_raw_parse(param, &raw) >= 0 && raw.rate > 0)
        rate = raw.rate;
    if (rate != node.rate) bound->connection->changed();
    node.rate = rate;
}

void PipeWireConnection::onLinkInfo(void* data, const pw_link_info* info) {
    auto* bound = static_cast<Bound*>(data);
    auto found = bound->connection->graph_.links.find(bound->id);
    if (found == bound->connection->graph_.links.end()) return;
    PwLink link = found->second;
    link.output = info->output_node_id;
    link.input = info->input_node_id;
    auto* self = bound->connection;
    if (info->change_mask & PW_LINK_CHANGE_MASK_STATE) {
        auto& unlinked = self->unlinked_;
        const bool wasUnlinked = std::find(unlinked.begin(), unlinked.end(), bound->id) != unlinked.end();
        if (info->state == PW_LINK_STATE_PAUSED || info->state == PW_LINK_STATE_ACTIVE) {
            if (wasUnlinked) std::erase(unlinked, bound->id);
            link.negotiated = true;
        } else if (link.negotiated && !wasUnlinked) {
            // It carried buffers since the last picture: it counts in the next one.
            unlinked.push_back(bound->id);
            self->changed();
        }
    }
    const PwLink& was = found->second;
    if (link.output != was.output || link.input != was.input || link.negotiated != was.negotiated) self->changed();
    found->second = link;
}

// The answer about this client's own permissions: the default first, then
// every object given its own. A client may not raise its own permissions (the
// server keeps only what it had), so a view with anything unreadable in it is
// given up: the next read starts over on a new connection, which sees all.
void PipeWireConnection::onClientPermissions(void* data, std::uint32_t index, std::uint32_t count,
                                             const pw_permission* permissions) {
    auto* bound = static_cast<Bound*>(data);
    auto* self = bound->connection;
    if (bound->id != self->ownClientId()) return;
    self->permissionsAskedAt_.reset();
    bool withDefault = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!(permissions[i].permissions & PW_PERM_R)) {
            self->viewRestricted();
            return;
        }
        if (permissions[i].id == PW_ID_ANY) withDefault = true;
    }
    if (index == 0 && withDefault) self->viewConfirmed_ = true;
}

void PipeWireConnection::onClientInfo(void* data, const pw_client_info* info) {
    auto* bound = static_cast<Bound*>(data);
    auto found = bound->connection->graph_.clients.find(bound->id);
    if (found == bound->connection->graph_.clients.end()) return;
    if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) && info->props) {
        auto facts = clientFacts(info->props);
        PwClient& client = found->second;
        client.securePid = facts.securePid;
        client.claimedPid = facts.claimedPid;
        client.claimedBinary = std::move(facts.claimedBinary);
        bound->connection->changed();
    }
}

} // namespace tarnlow::os
