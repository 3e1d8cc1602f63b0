#include "pipewire_registry.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>

#include "callback_guard.hpp"
#include "pipewire_props.hpp"

namespace tarnlow::os {

// Events without a handler stay null in these tables, and the library skips them.
const pw_registry_events PipeWireRegistry::kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = onGlobal,
    .global_remove = onGlobalRemove,
};

const pw_node_events PipeWireRegistry::kNodeEvents = {
    .version = PW_VERSION_NODE_EVENTS,
    .info = onNodeInfo,
    .param = onNodeParam,
};

const pw_link_events PipeWireRegistry::kLinkEvents = {
    .version = PW_VERSION_LINK_EVENTS,
    .info = onLinkInfo,
};

const pw_client_events PipeWireRegistry::kClientEvents = {
    .version = PW_VERSION_CLIENT_EVENTS,
    .info = onClientInfo,
    .permissions = onClientPermissions,
};

// core_ is set even when this fails; detach() clears it.
bool PipeWireRegistry::attach(pw_core* core) {
    core_ = core;
    registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (!registry_) return false;
    pw_registry_add_listener(registry_, &listener_, &kRegistryEvents, this);
    return true;
}

// May be called again, or without an attach: the map is then empty and registry_ null.
void PipeWireRegistry::detach() {
    for (auto& [id, bound] : bound_) {
        // The hook is a link in the proxy's listener list and lives inside Bound, so it is taken
        // out before the proxy is destroyed and before clear() frees its memory.
        spa_hook_remove(&bound->listener);
        pw_proxy_destroy(bound->proxy);
    }
    bound_.clear();
    graph_ = {};
    removed_.clear();
    reappeared_.clear();
    evidence_.clear();
    if (registry_) {
        spa_hook_remove(&listener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    core_ = nullptr;
}

// SPA_ID_INVALID without a core, and also until the server has given the client its id.
std::uint32_t PipeWireRegistry::ownClientId() const {
    return core_ ? pw_proxy_get_bound_id(reinterpret_cast<pw_proxy*>(pw_core_get_client(core_))) : SPA_ID_INVALID;
}

// An invalid id is simply not found in the map, so this needs no test of its own.
pw_client* PipeWireRegistry::ownClient() const {
    auto own = bound_.find(ownClientId());
    return own == bound_.end() ? nullptr : reinterpret_cast<pw_client*>(own->second->proxy);
}

void PipeWireRegistry::readDone() {
    removed_.clear();
    reappeared_.clear();
}

// Bound is allocated on its own because the library keeps pointers to it and to its listener;
// stored by value, it would move or be copied on its way into the map.
void PipeWireRegistry::bind(std::uint32_t id, const char* type, std::uint32_t version, const void* events) {
    auto bound = std::make_unique<Bound>();
    bound->registry = this;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
    // The graph entry made by onGlobal stays, but gets no events, and no answer is counted as
    // awaited.
    if (!bound->proxy) return;
    pw_proxy_add_object_listener(bound->proxy, &bound->listener, events, bound.get());
    bound_[id] = std::move(bound);
    // The server answers a bind with the object's first info event; this counts that answer as
    // still to come.
    ++unanswered_;
    owner_.graphChanged(true);
}

void PipeWireRegistry::forget(std::uint32_t id) {
    // Kept in the graph until the next picture: what it did since the last one counts.
    if (evidence_.departed(graph_, id)) {
        if (graph_.clients.count(id)) owner_.clientGone(id);
        owner_.graphChanged(true);
        // Removed, or hidden from this client: only its permissions tell.
        owner_.objectGone();
        removed_.insert(id);
    }
    auto found = bound_.find(id);
    if (found == bound_.end()) return;
    spa_hook_remove(&found->second->listener);
    pw_proxy_destroy(found->second->proxy);
    bound_.erase(found);
}

void PipeWireRegistry::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t version,
                                const spa_dict* props) {
    guarded([&] {
        auto* self = static_cast<PipeWireRegistry*>(data);
        if (self->removed_.count(id)) self->reappeared_.insert(id);
        self->evidence_.idReused(self->graph_, id);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            // The owner and class as the server announced them.
            auto facts = nodeFacts(props);
            PwNode& node = self->graph_.nodes[id];
            node.clientId = facts.clientId;
            node.mediaClass = std::move(facts.mediaClass);
            self->bind(id, type, std::min<std::uint32_t>(version, PW_VERSION_NODE), &kNodeEvents);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
            self->graph_.links[id];
            self->bind(id, type, std::min<std::uint32_t>(version, PW_VERSION_LINK), &kLinkEvents);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
            auto facts = clientFacts(props);
            // Ids are given again to new objects; serials (PipeWire 0.3.44 on) never are.
            self->graph_.clients[id] = PwClient{facts.serial ? facts.serial : id, facts.securePid};
            self->owner_.clientAppeared(id);
            self->bind(id, type, std::min<std::uint32_t>(version, PW_VERSION_CLIENT), &kClientEvents);
        }
    });
}

void PipeWireRegistry::onGlobalRemove(void* data, std::uint32_t id) {
    guarded([&] {
        auto* self = static_cast<PipeWireRegistry*>(data);
        if (id == PW_ID_CORE || id == self->ownClientId()) self->owner_.ownObjectGone();
        self->forget(id);
    });
}

void PipeWireRegistry::onNodeInfo(void* data, const pw_node_info* info) {
    guarded([&] {
        auto* bound = static_cast<Bound*>(data);
        auto* self = bound->registry;
        auto found = self->graph_.nodes.find(bound->id);
        if (found == self->graph_.nodes.end()) return;
        PwNode& node = found->second;
        if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) &&
            self->evidence_.nodeState(node, bound->id, info->state == PW_NODE_STATE_RUNNING))
            self->owner_.graphChanged(true);
        // What the node was set up as; a client may rewrite its node's
        // properties later, which makes nothing a level meter or a filter.
        if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props && !bound->described) {
            bound->described = true;
            self->owner_.graphChanged(false);
            auto facts = nodeFacts(info->props);
            node.linkGroup = std::move(facts.linkGroup);
            node.peakMode = facts.peakMode;
            node.nullSink = facts.nullSink;
            node.pulseModule = facts.pulseModule;
            node.name = std::move(facts.name);
            node.camera = facts.camera;
            if (node.peakMode) {
                // Only its format tells whether it is a level meter.
                std::uint32_t ids[] = {SPA_PARAM_Format};
                pw_node_subscribe_params(reinterpret_cast<pw_node*>(bound->proxy), ids, 1);
                ++self->unanswered_;
            }
        }
    });
}

void PipeWireRegistry::onNodeParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                                   const spa_pod* param) {
    guarded([&] {
        auto* bound = static_cast<Bound*>(data);
        auto* self = bound->registry;
        auto found = self->graph_.nodes.find(bound->id);
        if (id != SPA_PARAM_Format || found == self->graph_.nodes.end()) return;
        PwNode& node = found->second;
        std::optional<std::uint32_t> rate;
        std::uint32_t mediaType = 0, mediaSubtype = 0;
        spa_audio_info_raw raw{};
        if (param && spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 && mediaType == SPA_MEDIA_TYPE_audio &&
            mediaSubtype == SPA_MEDIA_SUBTYPE_raw && spa_format_audio_raw_parse(param, &raw) >= 0 && raw.rate > 0)
            rate = raw.rate;
        if (rate != node.rate) self->owner_.graphChanged(true);
        node.rate = rate;
    });
}

void PipeWireRegistry::onLinkInfo(void* data, const pw_link_info* info) {
    guarded([&] {
        auto* bound = static_cast<Bound*>(data);
        auto* self = bound->registry;
        auto found = self->graph_.links.find(bound->id);
        if (found == self->graph_.links.end()) return;
        PwLink link = found->second;
        link.output = info->output_node_id;
        link.input = info->input_node_id;
        if ((info->change_mask & PW_LINK_CHANGE_MASK_STATE) &&
            self->evidence_.linkState(link, bound->id,
                                      info->state == PW_LINK_STATE_PAUSED || info->state == PW_LINK_STATE_ACTIVE))
            self->owner_.graphChanged(true);
        const PwLink& was = found->second;
        if (link.output != was.output || link.input != was.input || link.negotiated != was.negotiated)
            self->owner_.graphChanged(true);
        found->second = link;
    });
}

void PipeWireRegistry::onClientInfo(void* data, const pw_client_info* info) {
    guarded([&] {
        auto* bound = static_cast<Bound*>(data);
        auto* self = bound->registry;
        auto found = self->graph_.clients.find(bound->id);
        if (found == self->graph_.clients.end()) return;
        if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) && info->props) {
            PwClient& client = found->second;
            // What its properties say, anew; its serial is the one it was announced with.
            PwClient told = clientFacts(info->props);
            told.serial = client.serial;
            client = std::move(told);
            self->owner_.clientChanged(bound->id);
            self->owner_.graphChanged(true);
        }
    });
}

void PipeWireRegistry::onClientPermissions(void* data, std::uint32_t index, std::uint32_t count,
                                           const pw_permission* permissions) {
    guarded([&] {
        auto* bound = static_cast<Bound*>(data);
        auto* self = bound->registry;
        if (bound->id == self->ownClientId()) self->owner_.permissionsTold(index, count, permissions);
    });
}

} // namespace tarnlow::os
