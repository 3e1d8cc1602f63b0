#include "pulse_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "debug_reason.hpp"
#include "decimal.hpp"
#include "descriptors.hpp"
#include "procfs.hpp"
#include "pulse_library.hpp"
#include "sound_server.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

std::optional<std::uint32_t> index(std::uint32_t value) {
    return value == PA_INVALID_INDEX ? std::nullopt : std::optional(value);
}

// A property as the client sent it: any bytes, up to the first NUL.
std::string property(const Libpulse& pulse, const pa_proplist* props, const char* key) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (!props || pulse.proplist_get(props, key, &data, &size) != 0 || !data) return {};
    const char* text = static_cast<const char*>(data);
    return std::string(text, strnlen(text, size));
}

std::optional<pid_t> pidProperty(const Libpulse& pulse, const pa_proplist* props, const char* key) {
    const std::string text = property(pulse, props, key);
    return parseDecimal<pid_t>(text, 1, INT32_MAX);
}

// What this tool takes from each entry of the lists it asks for.
PaSourceOutput sourceOutput(const pa_source_output_info& info) {
    return {index(info.client),    index(info.owner_module),
            info.corked != 0,      info.resample_method ? info.resample_method : "",
            info.sample_spec.rate, index(info.source)};
}
void addClient(PaSnapshot& snapshot, const Libpulse& pulse, const pa_client_info& info) {
    snapshot.clients[info.index] = {pidProperty(pulse, info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
                                    property(pulse, info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY)};
}
void addModule(PaSnapshot& snapshot, const Libpulse&, const pa_module_info& info) {
    snapshot.modules[info.index] = info.name ? info.name : "";
}
void addSinkInput(PaSnapshot& snapshot, const Libpulse&, const pa_sink_input_info& info) {
    snapshot.sinkInputs.push_back({index(info.client), index(info.owner_module), index(info.sink)});
}
void addSink(PaSnapshot& snapshot, const Libpulse&, const pa_sink_info& info) {
    snapshot.sinks[info.index] = {index(info.owner_module), false};
}
void addSource(PaSnapshot& snapshot, const Libpulse&, const pa_source_info& info) {
    snapshot.sources.push_back(
        {index(info.owner_module), info.monitor_of_sink != PA_INVALID_INDEX, info.index, index(info.monitor_of_sink)});
}

// Whether pid has ended, a zombie included: its pidfd is readable then.
bool processEnded(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH) return true;
        return !(kill(pid, 0) == 0 || errno == EPERM);
    }
    pollfd ended{fd, POLLIN, 0};
    const bool done = ::poll(&ended, 1, 0) > 0;
    close(fd);
    return done;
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
    pa_proplist* props = pulse_->proplist_new();
    pulse_->proplist_sets(props, PA_PROP_APPLICATION_NAME, "tarnlow");
    context_ = pulse_->context_new_with_proplist(pulse_->mainloop_get_api(bridge_.loop()), nullptr, props);
    pulse_->proplist_free(props);
    if (!context_) {
        debugReason("pulseaudio: libpulse cannot make a context");
        return false;
    }
    broken_ = false;
    pulse_->context_set_state_callback(context_, &PulseConnection::onState, this);
    const auto before = openDescriptors();
    // Never a server started for the purpose: no answer means no server.
    if (pulse_->context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !waitFor([this] { return pulse_->context_get_state(context_) == PA_CONTEXT_READY; }, deadline)) {
        debugReason(std::string("pulseaudio: no server answered: ") +
                    pulse_->strerror(pulse_->context_errno(context_)));
        disconnect();
        return false;
    }
    socket_ = connectionSocket(before, credentialsPid_);
    // Descriptors closed on the way (servers that did not answer) may have
    // had their numbers taken by the connection's.
    bridge_.remirror();
    pulse_->context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
            static_cast<PulseConnection*>(data)->onEvent(event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK,
                                                         event & PA_SUBSCRIPTION_EVENT_TYPE_MASK, index);
        },
        this);
    constexpr auto kChanges = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT);
    if (pa_operation* subscription = pulse_->context_subscribe(context_, kChanges, nullptr, nullptr))
        pulse_->operation_unref(subscription);
    return true;
}

void PulseConnection::disconnect() {
    if (!context_) return;
    // Pending requests are dropped without their callbacks.
    pulse_->context_set_state_callback(context_, nullptr, nullptr);
    pulse_->context_set_subscribe_callback(context_, nullptr, nullptr);
    pulse_->context_disconnect(context_);
    pulse_->context_unref(context_);
    context_ = nullptr;
    socket_ = -1;
    credentialsPid_.reset();
    daemon_.reset();
    pending_ = 0;
    fetches_.clear();
    lookedClients_.clear();
    leftClients_.clear();
    removedRun_.clear();
    bridge_.remirror();
}

void PulseConnection::onEvent(unsigned facility, unsigned type, std::uint32_t index) {
    changed_ = true;
    const bool removed = type == PA_SUBSCRIPTION_EVENT_REMOVE;
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && removed) {
        leftClients_[index] = std::move(removedRun_);
        removedRun_.clear();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT && removed) {
        removedRun_.push_back(index);
    } else if (!(facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && removed)) {
        removedRun_.clear();
    }
    // A client's claims come after it appears, as a change.
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT && !removed) {
        if (pa_operation* operation =
                pulse_->context_get_client_info(context_, index, &PulseConnection::onLookedClient, this))
            pulse_->operation_unref(operation);
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT)
        onOutputChange(index, type == PA_SUBSCRIPTION_EVENT_NEW, removed);
}

// A client is looked at as it appears and changes, while its process can
// still be checked: a claim that a live process refutes (another program, or
// no connection to the daemon) never lets what the client leaves behind pass
// for a dead process's.
void PulseConnection::onLookedClient(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (eol != 0 || !info) return; // gone already: nothing is known of it
    PaClient client{pidProperty(*self->pulse_, info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                    property(*self->pulse_, info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)};
    bool confirmed = false;
    bool refuted = false;
    if (client.claimedPid && !processEnded(*client.claimedPid)) {
        const auto name = executableNameOf(*client.claimedPid);
        const auto daemon = self->daemonPid();
        // How many connections it holds to the daemon; unknown: -1.
        const long connections =
            daemon ? static_cast<long>(connectionsBetween(*client.claimedPid, *daemon).value_or(-1)) : -1;
        // Unreadable as it ends: neither.
        if (name && *name != executableName(client.claimedBinary)) refuted = true;
        if (connections == 0 && !processEnded(*client.claimedPid)) refuted = true;
        confirmed = name && *name == executableName(client.claimedBinary) && connections > 0;
    }
    LookedClient& looked = self->lookedClients_[info->index];
    looked.refuted = looked.refuted || refuted; // once refuted, for good
    looked.confirmed = looked.confirmed || confirmed;
    looked.client = std::move(client);
}

// Whether a client gone since the last snapshot was a process that has ended,
// by a claim its live process confirmed and nothing refuted: what it leaves
// behind records nothing. A claim never seen confirmed (a pid that was dead or
// unreadable at every look) may be a liar's, and its streams count.
bool PulseConnection::leftoverOfEndedProcess(std::uint32_t client) const {
    if (!leftClients_.count(client)) return false;
    auto looked = lookedClients_.find(client);
    return looked != lookedClients_.end() && looked->second.confirmed && !looked->second.refuted &&
           looked->second.client.claimedPid && !looked->second.client.claimedBinary.empty() &&
           processEnded(*looked->second.client.claimedPid);
}

PulseConnection::Seen PulseConnection::seen(const pa_source_output_info& info) {
    Seen seen{
        sourceOutput(info),       info.source, info.mute != 0, {}, static_cast<std::uint32_t>(info.sample_spec.format),
        info.sample_spec.channels};
    seen.volume.assign(info.volume.values,
                       info.volume.values + std::min<unsigned>(info.volume.channels, PA_CHANNELS_MAX));
    return seen;
}

// The server says only that a source output appeared, changed or went. It is
// looked at at once; what it did in between is judged from that:
// - running now, or gone while it ran: it captured;
// - changed, and nothing is different but that it is corked as before: it
//   was uncorked and corked again in between (a change nobody can see is
//   taken for that rather than for nothing);
// - gone before it could be looked at, when it had just appeared or changed:
//   it may have captured, and is counted, as the server's when its owner is
//   not known (mislabelled, not hidden). Its owner is known when a client
//   left right after it: the server removes a client's streams, then the
//   client.
// A stream whose client has gone, and whose process, checked when the client
// appeared, has ended, is a killed process's leftover: not counted.
void PulseConnection::onOutputChange(std::uint32_t index, bool added, bool removed) {
    if (removed) {
        auto known = outputs_.find(index);
        if (known == outputs_.end()) return;
        if (!known->second.output.corked) captured_[index] = known->second.output;
        // A look still to be answered finds it gone, and judges by what was known.
        if (std::none_of(fetches_.begin(), fetches_.end(), [&](const auto& fetch) { return fetch.first == index; }))
            outputs_.erase(known);
        return;
    }
    pa_operation* operation =
        pulse_->context_get_source_output_info(context_, index, &PulseConnection::onFetchedOutput, this);
    if (!operation) {
        captured_.try_emplace(index); // cannot be looked at: counted
        return;
    }
    pulse_->operation_unref(operation);
    fetches_.emplace_back(index, added);
}

void PulseConnection::onFetchedOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (self->fetches_.empty()) return;
    const auto [index, added] = self->fetches_.front();
    if (eol == 0 && info) {
        self->fetchAnswered_ = true;
        Seen now = seen(*info);
        auto known = self->outputs_.find(index);
        bool captured = !now.output.corked;
        if (!captured && !added)
            captured = known == self->outputs_.end() || !known->second.output.corked || known->second == now;
        if (captured) {
            PaSourceOutput counted = now.output;
            self->captured_[index] = counted;
            self->changed_ = true;
        }
        self->outputs_[index] = std::move(now);
        return;
    }
    // The end of the answer.
    if (!self->fetchAnswered_) {
        // Gone already (or refused): what it was when last known, if known.
        auto known = self->outputs_.find(index);
        if (known != self->outputs_.end()) {
            self->captured_[index] = known->second.output;
            self->outputs_.erase(known);
        } else {
            self->captured_.try_emplace(index);
        }
        self->changed_ = true;
    }
    self->fetchAnswered_ = false;
    self->fetches_.pop_front();
}

void PulseConnection::onListedOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (eol == 0 && info) {
        self->reading_.sourceOutputs.push_back(sourceOutput(*info));
        self->readingOutputs_.emplace_back(info->index, seen(*info));
        return;
    }
    self->refused_ |= eol < 0;
    --self->pending_;
}

// Into the snapshot being read: every source output that captured since the
// last one, uncorked, those gone since as they were last known.
void PulseConnection::countEvidence() {
    countedEnded_ = false;
    // What is known is what was listed, and what a look still to be answered
    // is to be judged by.
    std::unordered_map<std::uint32_t, Seen> known;
    for (const auto& [index, added] : fetches_)
        if (auto found = outputs_.find(index); found != outputs_.end()) known.insert(*found);
    outputs_ = std::move(known);
    for (std::size_t i = 0; i < readingOutputs_.size(); ++i) {
        auto& [index, listed] = readingOutputs_[i];
        auto counted = captured_.find(index);
        if (counted != captured_.end()) {
            if (reading_.sourceOutputs[i].corked) countedEnded_ = true;
            reading_.sourceOutputs[i].corked = false;
            captured_.erase(counted);
        }
        outputs_[index] = std::move(listed);
    }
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
        if (gone.client && !reading_.clients.count(*gone.client) && leftoverOfEndedProcess(*gone.client)) continue;
        countedEnded_ = true;
        gone.corked = false;
        // Its client, gone with it, as it was: a process that has ended is
        // then known for what it was, and left out.
        if (gone.client && !reading_.clients.count(*gone.client)) {
            if (auto client = lastClients_.find(*gone.client); client != lastClients_.end())
                reading_.clients.insert(*client);
            else if (auto looked = lookedClients_.find(*gone.client); looked != lookedClients_.end())
                reading_.clients.emplace(*gone.client, looked->second.client);
        }
        reading_.sourceOutputs.push_back(std::move(gone));
    }
    lastClients_ = reading_.clients;
    for (const auto& [client, removed] : leftClients_) lookedClients_.erase(client);
    leftClients_.clear();
    captured_.clear();
    readingOutputs_.clear();
}

void PulseConnection::onState(pa_context* context, void* data) {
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
}

template <typename Info, void (*Add)(PaSnapshot&, const Libpulse&, const Info&)>
void PulseConnection::onEntry(pa_context*, const Info* info, int eol, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (eol == 0) {
        Add(self->reading_, *self->pulse_, *info);
        return;
    }
    // The end of the list, or the server's refusal to give it.
    self->refused_ |= eol < 0;
    --self->pending_;
}

void PulseConnection::request(pa_operation* operation) {
    if (!operation) {
        refused_ = true;
        return;
    }
    ++pending_;
    pulse_->operation_unref(operation);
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
    reading_ = {};
    readingOutputs_.clear();
    pending_ = 0;
    refused_ = false;
    const auto answered = [this] { return pending_ == 0; };

    request(pulse_->context_get_source_output_info_list(context_, &PulseConnection::onListedOutput, this));
    request(pulse_->context_get_client_info_list(context_, &onEntry<pa_client_info, addClient>, this));
    bool ok = waitFor(answered, deadline) && !refused_;
    if (ok) countEvidence();

    // Where the server's own capture goes: asked only when there is some.
    if (ok && needsServerSide(reading_)) {
        request(pulse_->context_get_module_info_list(context_, &onEntry<pa_module_info, addModule>, this));
        request(pulse_->context_get_sink_input_info_list(context_, &onEntry<pa_sink_input_info, addSinkInput>, this));
        request(pulse_->context_get_sink_info_list(context_, &onEntry<pa_sink_info, addSink>, this));
        request(pulse_->context_get_source_info_list(context_, &onEntry<pa_source_info, addSource>, this));
        ok = waitFor(answered, deadline) && !refused_;
    }
    if (!ok) {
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
    if (daemon_ || socket_ < 0) return daemon_;
    daemon_ = daemonAtOtherEnd(socket_, credentialsPid_);
    if (!daemon_) debugReason("pulseaudio: the daemon's pid is in another pid namespace");
    return daemon_;
}

bool PulseConnection::waitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    // A busy server is given time for as long as it keeps talking; one that
    // says nothing for kSilence, or has not finished by the deadline, is hung.
    auto quietUntil = Clock::now() + kSilence;
    bridge_.setWaiting(true);
    loopFailed_ = false;
    bool ok = true;
    while (!done()) {
        if (broken_) {
            ok = false;
            break;
        }
        const auto now = Clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(std::min(deadline, quietUntil) - now);
        const auto timeout = std::clamp<std::int64_t>(left.count(), 0, INT_MAX);
        int ready = -1, dispatched = -1;
        if (pulse_->mainloop_prepare(bridge_.loop(), static_cast<int>(timeout)) < 0 ||
            (ready = pulse_->mainloop_poll(bridge_.loop())) < 0 ||
            (dispatched = pulse_->mainloop_dispatch(bridge_.loop())) < 0) {
            debugReason("pulseaudio: libpulse's main loop failed");
            loopFailed_ = true;
            ok = false;
            break;
        }
        // Out of time, perhaps only because this process was stopped: what
        // the server sent meanwhile is read before it is judged silent. Past
        // the deadline that is one last look, however much comes.
        if (ready > 0 && now < deadline)
            quietUntil = Clock::now() + kSilence;
        else if (left.count() <= 0 && (dispatched == 0 || now >= deadline)) {
            ok = done();
            break;
        }
    }
    bridge_.setWaiting(false);
    return ok && !broken_;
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
