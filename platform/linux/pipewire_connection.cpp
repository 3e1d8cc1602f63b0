#include "pipewire_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <pipewire/impl-module.h>

#include "main_queue.h"

namespace tarnlow::os {

namespace {

// The standard descriptors must not be taken by the connection's socket: what
// the tool writes to standard output would go to the server.
void keepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// The peer of the one connected Unix socket this process holds besides those
// it held before connecting: the server.
std::optional<pid_t> serverPidOf(const std::vector<int>& before) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::optional<pid_t> pid;
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd < 3 || fd == dirfd(dir) || std::find(before.begin(), before.end(), fd) != before.end()) continue;
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0) {
            pid = credentials.pid;
            break;
        }
    }
    closedir(dir);
    return pid;
}

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            if (int fd = std::atoi(entry->d_name); fd != dirfd(dir)) fds.push_back(fd);
        closedir(dir);
    }
    return fds;
}

constexpr std::chrono::milliseconds kSilence{5000};

void dispatchLoopEvents(void* connection) { static_cast<PipeWireConnection*>(connection)->dispatchPending(); }

} // namespace

PipeWireConnection::~PipeWireConnection() {
    disconnect();
    if (context_) pw_context_destroy(context_);
    if (loop_) {
        pw_loop_leave(loop_);
        pw_loop_destroy(loop_);
    }
}

bool PipeWireConnection::connect() {
    if (!loop_) {
        pw_init(nullptr, nullptr);
        pw_log_set_level(SPA_LOG_LEVEL_NONE); // nothing may reach standard error
        loop_ = pw_loop_new(nullptr);
        if (!loop_) return false;
        pw_loop_enter(loop_);
        // Without a configuration: this client needs the native protocol only.
        // Nor D-Bus, which only realtime scheduling would use: not loading it
        // saves two libraries at start.
        context_ = pw_context_new(loop_, pw_properties_new(PW_KEY_CONFIG_NAME, "null", "support.dbus", "false", nullptr), 0);
        if (!context_) return false;
        // The context's realtime thread would only ever carry media; this
        // client has none, so it stays single-threaded.
        pw_data_loop_stop(pw_context_get_data_loop(context_));
        if (!pw_context_load_module(context_, "libpipewire-module-protocol-native", nullptr, nullptr)) return false;
        // Between polls the server's events are handled as they come, on the
        // main queue, so they never pile up in the socket.
        dispatch_source_t events =
            dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, static_cast<std::uintptr_t>(pw_loop_get_fd(loop_)), 0,
                                   dispatch_get_main_queue());
        dispatch_set_context(events, this);
        dispatch_source_set_event_handler_f(events, dispatchLoopEvents);
        dispatch_resume(events);
    }
    keepStandardDescriptorsOpen();
    auto before = openDescriptors();
    core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, "tarnlow", nullptr), 0);
    if (!core_) return false;
    serverPid_ = serverPidOf(before);
    broken_ = false;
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
        disconnect();
        return false;
    }
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    return true;
}

void PipeWireConnection::disconnect() {
    auto drop = [](auto& entries) {
        for (auto& [id, entry] : entries) {
            spa_hook_remove(&entry->listener);
            pw_proxy_destroy(entry->proxy);
        }
        entries.clear();
    };
    if (!core_) return;
    drop(nodes_);
    drop(clients_);
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
    serverPid_.reset();
}

void PipeWireConnection::dispatchPending() {
    if (!loop_) return;
    // Bounded: a server that floods us cannot keep us here forever.
    for (int i = 0; i < 64 && pw_loop_iterate(loop_, 0) > 0; ++i) {}
}

bool PipeWireConnection::roundtrip(std::chrono::steady_clock::time_point deadline) {
    synced_ = false;
    bindsSinceSync_ = 0;
    pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    // A busy server is given time for as long as it keeps talking; one that
    // says nothing for kSilence, or has not finished by the deadline, is hung.
    auto quietUntil = std::chrono::steady_clock::now() + kSilence;
    while (!synced_ && !broken_) {
        auto now = std::chrono::steady_clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, quietUntil) - now);
        if (left.count() <= 0) return false;
        int dispatched = pw_loop_iterate(loop_, static_cast<int>(left.count()));
        if (dispatched < 0 && dispatched != -EINTR) return false;
        if (dispatched > 0) quietUntil = std::chrono::steady_clock::now() + kSilence;
    }
    return !broken_;
}

bool PipeWireConnection::refresh(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (core_ && broken_) disconnect();
    if (!core_ && !connect()) return false;
    dispatchPending();
    // Objects bound while waiting report their state after the answer; one
    // more round brings them in.
    for (int round = 0; round < 8; ++round) {
        if (!roundtrip(deadline)) {
            broken_ = true; // lost or hung: start over next time
            return false;
        }
        if (bindsSinceSync_ == 0) return true;
    }
    return true;
}

void PipeWireConnection::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                                  std::uint32_t version, const spa_dict* props) {
    auto* self = static_cast<PipeWireConnection*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        auto facts = nodeFacts(props);
        if (!facts.capture) return;
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = onNodeInfo;
            return e;
        }();
        self->bind(self->nodes_, id, type, std::min<std::uint32_t>(version, PW_VERSION_NODE), facts, events);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = onClientInfo;
            return e;
        }();
        self->bind(self->clients_, id, type, std::min<std::uint32_t>(version, PW_VERSION_CLIENT), clientFacts(props),
                   events);
    }
}

template <typename Entry, typename Facts, typename Events>
void PipeWireConnection::bind(std::unordered_map<std::uint32_t, std::unique_ptr<Entry>>& entries, std::uint32_t id,
                              const char* type, std::uint32_t version, Facts facts, const Events& events) {
    auto entry = std::make_unique<Entry>();
    entry->facts = std::move(facts);
    entry->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
    if (!entry->proxy) return;
    pw_proxy_add_object_listener(entry->proxy, &entry->listener, &events, entry.get());
    entries[id] = std::move(entry);
    ++bindsSinceSync_;
}

void PipeWireConnection::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<PipeWireConnection*>(data);
    auto drop = [id](auto& entries) {
        auto it = entries.find(id);
        if (it == entries.end()) return;
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        entries.erase(it);
    };
    drop(self->nodes_);
    drop(self->clients_);
}

void PipeWireConnection::onDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<PipeWireConnection*>(data);
    if (id == PW_ID_CORE && seq == self->pendingSeq_) self->synced_ = true;
}

void PipeWireConnection::onError(void* data, std::uint32_t id, int, int res, const char*) {
    // Only a lost connection ends it (EPIPE on the core, as PipeWire's own
    // tools take it). Other errors are about single objects, and some come on
    // the core too: a node that goes away before our bind reaches the server
    // fails the bind, and dropping its proxy then draws "unknown resource".
    if (id == PW_ID_CORE && res == -EPIPE) static_cast<PipeWireConnection*>(data)->broken_ = true;
}

void PipeWireConnection::onNodeInfo(void* data, const pw_node_info* info) {
    auto* entry = static_cast<NodeEntry*>(data);
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) entry->running = info->state == PW_NODE_STATE_RUNNING;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
        // The owner stays what the server said when the node appeared: a
        // client may rewrite its node's properties later.
        entry->facts.levelMeter = nodeFacts(info->props).levelMeter;
    }
}

void PipeWireConnection::onClientInfo(void* data, const pw_client_info* info) {
    auto* entry = static_cast<ClientEntry*>(data);
    if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) && info->props) {
        auto facts = clientFacts(info->props);
        if (facts.securePid != entry->facts.securePid) entry->serverProcess.reset();
        entry->facts = std::move(facts);
    }
}

} // namespace tarnlow::os
