#include "pulse_connection.hpp"

#include <string>

#include "callback_guard.hpp"
#include "debug_reason.hpp"
#include "pulse_entries.hpp"
#include "pulse_library.hpp"
#include "pulse_wait.hpp"

namespace tarnlow::os {

namespace {

PulseEvidence::Facility facilityOf(unsigned facility) {
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_CLIENT:
        return PulseEvidence::Facility::Client;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        return PulseEvidence::Facility::SourceOutput;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        return PulseEvidence::Facility::SinkInput;
    default:
        return PulseEvidence::Facility::Other;
    }
}

} // namespace

PulseConnection::~PulseConnection() { disconnect(); }

bool PulseConnection::setUpLoop() {
    if (bridge_.loop()) return true;
    pulse_ = libpulse();
    if (!pulse_) return false;
    return bridge_.setUp(pulse_);
}

bool PulseConnection::connect(std::chrono::milliseconds timeout) {
    if (context_) return !broken_;
    const auto deadline = Clock::now() + timeout;
    if (!setUpLoop()) return false;
    context_ = newPulseContext(*pulse_, pulse_->mainloop_get_api(bridge_.loop()));
    if (!context_) {
        debugReason("pulseaudio: libpulse cannot make a context");
        return false;
    }
    broken_ = false;
    pulse_->context_set_state_callback(context_, &PulseConnection::onState, this);
    socket_.connecting();
    // Never a server started for the purpose: no answer means no server.
    if (pulse_->context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !waitFor([this] { return pulse_->context_get_state(context_) == PA_CONTEXT_READY; }, deadline)) {
        debugReason(std::string("pulseaudio: no server answered: ") +
                    pulse_->strerror(pulse_->context_errno(context_)));
        disconnect();
        return false;
    }
    socket_.connected();
    // Descriptors closed on the way (servers that did not answer) may have
    // had their numbers taken by the connection's.
    bridge_.remirror();
    subscribe();
    return true;
}

void PulseConnection::subscribe() {
    pulse_->context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
            guarded([&] {
                static_cast<PulseConnection*>(data)->onEvent(event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK,
                                                             event & PA_SUBSCRIPTION_EVENT_TYPE_MASK, index);
            });
        },
        this);
    constexpr auto kChanges = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT);
    if (pa_operation* subscription = pulse_->context_subscribe(context_, kChanges, nullptr, nullptr))
        pulse_->operation_unref(subscription);
}

void PulseConnection::disconnect() {
    if (!context_) return;
    // Pending requests are dropped without their callbacks.
    pulse_->context_set_state_callback(context_, nullptr, nullptr);
    pulse_->context_set_subscribe_callback(context_, nullptr, nullptr);
    pulse_->context_disconnect(context_);
    pulse_->context_unref(context_);
    context_ = nullptr;
    socket_.forget();
    pending_ = 0;
    evidence_.connectionGone();
    events_.lost();
    bridge_.remirror();
}

void PulseConnection::onEvent(unsigned facility, unsigned type, std::uint32_t index) {
    changed_ = true;
    const bool removed = type == PA_SUBSCRIPTION_EVENT_REMOVE;
    evidence_.event(facilityOf(facility), removed, index);
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && removed) events_.gone(pulseClientNumber(index));
    // A client's claims come after it appears, as a change.
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && !removed) {
        if (type == PA_SUBSCRIPTION_EVENT_NEW) tellClient(index, {}, true);
        if (pa_operation* operation =
                pulse_->context_get_client_info(context_, index, &PulseConnection::onLookedClient, this))
            pulse_->operation_unref(operation);
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) return;
    if (removed)
        evidence_.outputRemoved(index);
    else
        lookAtOutput(index, type == PA_SUBSCRIPTION_EVENT_NEW);
}

// A client is looked at as it appears and changes, while its process can
// still be checked.
void PulseConnection::onLookedClient(pa_context*, const pa_client_info* info, int eol, void* data) {
    guarded([&] {
        auto* self = static_cast<PulseConnection*>(data);
        if (eol != 0 || !info) return; // gone already: nothing is known of it
        self->tellClient(info->index, clientOf(*self->pulse_, *info), false);
    });
}

// Who a client is, told as the server says it: its connection is the
// daemon's (a server outside this pid namespace: the socket file it came
// through), its pid only a claim.
void PulseConnection::tellClient(std::uint32_t index, const PaClient& client, bool appeared) {
    const bool outside = socket_.outsidePidNamespace();
    const auto daemon = outside ? std::nullopt : daemonPid();
    if (!outside && !daemon) return; // no process here to check a claim by
    ServerClient told = serverClientOf(index, client, daemon.value_or(0));
    if (outside) told.via = socket_.serverFile();
    appeared ? events_.appeared(told) : events_.changed(told);
}

void PulseConnection::lookAtOutput(std::uint32_t index, bool added) {
    pa_operation* operation =
        pulse_->context_get_source_output_info(context_, index, &PulseConnection::onLookedOutput, this);
    if (!operation) {
        evidence_.notLookable(index);
        return;
    }
    pulse_->operation_unref(operation);
    evidence_.lookAsked(index, added);
}

void PulseConnection::onLookedOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    guarded([&] {
        auto* self = static_cast<PulseConnection*>(data);
        if (eol == 0 && info ? self->evidence_.lookAnswered(outputState(*self->pulse_, *info))
                             : self->evidence_.lookEnded())
            self->changed_ = true;
    });
}

void PulseConnection::onListedOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    guarded([&] {
        auto* self = static_cast<PulseConnection*>(data);
        if (eol == 0 && info) {
            self->reading_.sourceOutputs.push_back(sourceOutput(*self->pulse_, *info));
            self->readingOutputs_.emplace_back(info->index, outputState(*self->pulse_, *info));
            return;
        }
        self->refused_ |= eol < 0;
        --self->pending_;
    });
}

void PulseConnection::onState(pa_context* context, void* data) {
    guarded([&] {
        auto* self = static_cast<PulseConnection*>(data);
        switch (self->pulse_->context_get_state(context)) {
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->broken_ = true;
            self->changed_ = true; // the next read says so at once
            break;
        default:
            break;
        }
    });
}

template <typename Info, void (*Add)(PaSnapshot&, const Libpulse&, const Info&)>
void PulseConnection::onEntry(pa_context*, const Info* info, int eol, void* data) {
    guarded([&] {
        auto* self = static_cast<PulseConnection*>(data);
        if (eol == 0) {
            Add(self->reading_, *self->pulse_, *info);
            return;
        }
        // The end of the list, or the server's refusal to give it.
        self->refused_ |= eol < 0;
        --self->pending_;
    });
}

void PulseConnection::request(pa_operation* operation) {
    if (!operation) {
        refused_ = true;
        return;
    }
    ++pending_;
    pulse_->operation_unref(operation);
}

// The source outputs and the clients; where the server's own capture goes
// (its modules, sink inputs, sinks and sources) only when there is some.
bool PulseConnection::readLists(Clock::time_point deadline) {
    reading_ = {};
    readingOutputs_.clear();
    pending_ = 0;
    refused_ = false;
    const auto answered = [this] { return pending_ == 0; };
    request(pulse_->context_get_source_output_info_list(context_, &PulseConnection::onListedOutput, this));
    request(pulse_->context_get_client_info_list(context_, &onEntry<pa_client_info, addClient>, this));
    if (!waitFor(answered, deadline) || refused_) return false;
    if (const std::uint32_t own = pulse_->context_get_index(context_); own != PA_INVALID_INDEX)
        reading_.ownClient = own;
    evidence_.count(reading_, readingOutputs_);
    readingOutputs_.clear();
    if (!needsServerSide(reading_)) return true;
    request(pulse_->context_get_module_info_list(context_, &onEntry<pa_module_info, addModule>, this));
    request(pulse_->context_get_sink_input_info_list(context_, &onEntry<pa_sink_input_info, addSinkInput>, this));
    request(pulse_->context_get_sink_info_list(context_, &onEntry<pa_sink_info, addSink>, this));
    request(pulse_->context_get_source_info_list(context_, &onEntry<pa_source_info, addSource>, this));
    return waitFor(answered, deadline) && !refused_;
}

std::optional<PaSnapshot> PulseConnection::snapshot(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // A connection lost since the last read fails this one: the server that
    // answers next may be another.
    if (context_ && broken_) {
        debugReason(std::string("pulseaudio: the connection was lost: ") +
                    pulse_->strerror(pulse_->context_errno(context_)));
        disconnect();
        return std::nullopt;
    }
    if (!connect(timeout)) return std::nullopt;
    if (!readLists(deadline)) {
        if (broken_)
            debugReason(std::string("pulseaudio: the connection was lost during a read: ") +
                        pulse_->strerror(pulse_->context_errno(context_)));
        else if (refused_)
            debugReason(std::string("pulseaudio: the server refused a list: ") +
                        pulse_->strerror(pulse_->context_errno(context_)));
        else if (!loopFailed_)
            debugReason("pulseaudio: the server did not answer a read in time");
        // Lost or hung: nothing more may come for this read.
        disconnect();
        return std::nullopt;
    }
    // What was sent meanwhile, and the descriptors to watch until the next
    // read. The change handler is called from the main loop, never from
    // inside a read.
    bridge_.settle();
    if (changed_) bridge_.wakeSoon();
    return std::move(reading_);
}

std::optional<pid_t> PulseConnection::daemonPid() {
    if (!socket_.found()) return std::nullopt;
    auto daemon = socket_.daemonPid();
    if (!daemon) debugReason("pulseaudio: the daemon's pid is in another pid namespace");
    return daemon;
}

bool PulseConnection::waitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    bridge_.setWaiting(true);
    const Waited waited = waitOnPulseLoop(
        *pulse_, bridge_.loop(), done, [this] { return broken_; }, deadline);
    bridge_.setWaiting(false);
    loopFailed_ = waited == Waited::LoopFailed;
    if (loopFailed_) debugReason("pulseaudio: libpulse's main loop failed");
    return waited == Waited::Done && !broken_;
}

void PulseConnection::watchOnMainLoop() {
    bridge_.watchOnMainLoop([this] {
        if (changed_) {
            changed_ = false;
            if (onChange_) onChange_();
        }
    });
}

} // namespace tarnlow::os
