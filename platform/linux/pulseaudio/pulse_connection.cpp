#include "pulse_connection.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "descriptors.hpp"
#include "event_loop.hpp"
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
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > INT32_MAX)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

std::uint32_t epollEvents(short events) {
    std::uint32_t mask = 0;
    if (events & POLLIN) mask |= EPOLLIN;
    if (events & POLLOUT) mask |= EPOLLOUT;
    if (events & POLLPRI) mask |= EPOLLPRI;
    return mask;
}

// What this tool takes from each entry of the lists it asks for.
PaSourceOutput sourceOutput(const pa_source_output_info& info) {
    return {index(info.client), index(info.owner_module), info.corked != 0,
            info.resample_method ? info.resample_method : "", info.sample_spec.rate, index(info.source)};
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
    snapshot.sources.push_back({index(info.owner_module), info.monitor_of_sink != PA_INVALID_INDEX, info.index,
                                index(info.monitor_of_sink)});
}

} // namespace

PulseConnection::~PulseConnection() {
    disconnect();
    if (loop_) pulse_->mainloop_free(loop_);
    for (int fd : {events_, timer_})
        if (fd >= 0) close(fd);
}

bool PulseConnection::setUpLoop() {
    if (loop_) return true;
    // Before the loop opens its first descriptor.
    keepStandardDescriptorsOpen();
    pulse_ = libpulse();
    if (!pulse_) return false;
    if (events_ < 0) {
        events_ = epoll_create1(EPOLL_CLOEXEC);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        epoll_event timer{};
        timer.events = EPOLLIN;
        timer.data.fd = timer_;
        if (events_ < 0 || timer_ < 0 || epoll_ctl(events_, EPOLL_CTL_ADD, timer_, &timer) != 0) {
            for (int* fd : {&events_, &timer_}) {
                if (*fd >= 0) close(*fd);
                *fd = -1;
            }
            return false;
        }
    }
    loop_ = pulse_->mainloop_new();
    if (!loop_) return false;
    pulse_->mainloop_set_poll_func(loop_, &PulseConnection::poll, this);
    return true;
}

bool PulseConnection::connect(std::chrono::milliseconds timeout) {
    if (context_) return !broken_;
    const auto deadline = Clock::now() + timeout;
    if (!setUpLoop()) return false;
    pa_proplist* props = pulse_->proplist_new();
    pulse_->proplist_sets(props, PA_PROP_APPLICATION_NAME, "tarnlow");
    context_ = pulse_->context_new_with_proplist(pulse_->mainloop_get_api(loop_), nullptr, props);
    pulse_->proplist_free(props);
    if (!context_) return false;
    broken_ = false;
    pulse_->context_set_state_callback(context_, &PulseConnection::onState, this);
    const auto before = openDescriptors();
    // Never a server started for the purpose: no answer means no server.
    if (pulse_->context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !waitFor([this] { return pulse_->context_get_state(context_) == PA_CONTEXT_READY; }, deadline)) {
        disconnect();
        return false;
    }
    socket_ = connectionSocket(before, credentialsPid_);
    // Descriptors closed on the way (servers that did not answer) may have
    // had their numbers taken by the connection's.
    remirror_ = true;
    pulse_->context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
            auto* self = static_cast<PulseConnection*>(data);
            self->changed_ = true;
            if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) return;
            const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            self->onOutputChange(index, type == PA_SUBSCRIPTION_EVENT_NEW, type == PA_SUBSCRIPTION_EVENT_REMOVE);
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
    remirror_ = true;
}

PulseConnection::Seen PulseConnection::seen(const pa_source_output_info& info) {
    Seen seen{sourceOutput(info), info.source, info.mute != 0, {}, static_cast<std::uint32_t>(info.sample_spec.format),
              info.sample_spec.channels};
    seen.volume.assign(info.volume.values, info.volume.values + std::min<unsigned>(info.volume.channels, PA_CHANNELS_MAX));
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
//   not known (mislabelled, not hidden).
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
        if (!captured && !added) captured = known == self->outputs_.end() || !known->second.output.corked || known->second == now;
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
        countedEnded_ = true;
        PaSourceOutput gone = output.value_or(PaSourceOutput{});
        gone.corked = false;
        // Its client, gone with it, as it was: a process that has ended is
        // then known for what it was, and left out.
        if (gone.client && !reading_.clients.count(*gone.client))
            if (auto client = lastClients_.find(*gone.client); client != lastClients_.end())
                reading_.clients.insert(*client);
        reading_.sourceOutputs.push_back(std::move(gone));
    }
    lastClients_ = reading_.clients;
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
        // Lost or hung: nothing more may come for this read.
        disconnect();
        return std::nullopt;
    }
    // What was sent meanwhile, and the descriptors to watch until the next
    // read. The change handler is called from the main queue, never from
    // inside a read.
    settle();
    if (changed_) armTimer(0);
    return std::move(reading_);
}

std::optional<pid_t> PulseConnection::daemonPid() {
    if (daemon_ || socket_ < 0) return daemon_;
    // The peer credentials name whoever made the listening socket: the
    // daemon, or a service manager that started it on demand. The process
    // that holds the other end of this connection is the daemon.
    if (auto peer = peerOf(socket_)) {
        std::vector<pid_t> candidates;
        if (credentialsPid_) candidates.push_back(*credentialsPid_);
        daemon_ = holderOf(*peer, candidates);
    }
    // A daemon this process may not look into is known by its credentials;
    // one outside this pid namespace has none here.
    if (!daemon_) daemon_ = credentialsPid_;
    return daemon_;
}

bool PulseConnection::waitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    // A busy server is given time for as long as it keeps talking; one that
    // says nothing for kSilence, or has not finished by the deadline, is hung.
    auto quietUntil = Clock::now() + kSilence;
    waiting_ = true;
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
        if (pulse_->mainloop_prepare(loop_, static_cast<int>(timeout)) < 0 ||
            (ready = pulse_->mainloop_poll(loop_)) < 0 || (dispatched = pulse_->mainloop_dispatch(loop_)) < 0) {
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
    waiting_ = false;
    return ok && !broken_;
}

int PulseConnection::iterateWithoutWaiting() {
    if (pulse_->mainloop_prepare(loop_, -1) < 0 || pulse_->mainloop_poll(loop_) < 0) return -1;
    return pulse_->mainloop_dispatch(loop_);
}

void PulseConnection::settle() {
    // Until nothing more happens, so that the descriptors and the timeout the
    // main queue watches are the loop's own; bounded, so that a server that
    // floods us cannot keep us here.
    int dispatched = 0;
    for (int i = 0; i < 64 && (dispatched = iterateWithoutWaiting()) > 0; ++i) {
    }
    if (dispatched > 0) armTimer(0); // more to do: come back at once
}

void PulseConnection::dispatchPending() {
    if (!loop_) return;
    settle();
    if (changed_ && watched_) {
        changed_ = false;
        if (onChange_) onChange_();
    }
}

void PulseConnection::watchOnMainQueue() {
    if (watched_ || events_ < 0) return;
    watched_ = true;
    mainLoopWatch_ = mainLoop().watchReadable(events_, [this] { dispatchPending(); });
}

int PulseConnection::poll(pollfd* fds, unsigned long count, int timeoutMs, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (self->waiting_) return ::poll(fds, count, timeoutMs);
    // Between reads the main queue does the waiting, on what the loop would
    // have waited for.
    self->mirror(fds, count, timeoutMs);
    return ::poll(fds, count, 0);
}

void PulseConnection::mirror(const pollfd* fds, unsigned long count, int timeoutMs) {
    std::vector<std::pair<int, std::uint32_t>> wanted;
    for (unsigned long i = 0; i < count; ++i) {
        if (fds[i].fd < 0) continue;
        // One descriptor watched twice is one entry in the set.
        auto same =
            std::find_if(wanted.begin(), wanted.end(), [&](const auto& entry) { return entry.first == fds[i].fd; });
        if (same != wanted.end())
            same->second |= epollEvents(fds[i].events);
        else
            wanted.emplace_back(fds[i].fd, epollEvents(fds[i].events));
    }
    std::sort(wanted.begin(), wanted.end());
    if (remirror_) {
        for (const auto& [fd, events] : mirrored_) epoll_ctl(events_, EPOLL_CTL_DEL, fd, nullptr);
        mirrored_.clear();
        remirror_ = false;
    }
    if (wanted != mirrored_) {
        // Gone from the loop: a descriptor already closed has left the set by itself.
        for (const auto& [fd, events] : mirrored_)
            if (!std::binary_search(wanted.begin(), wanted.end(), std::pair(fd, events),
                                    [](const auto& a, const auto& b) { return a.first < b.first; }))
                epoll_ctl(events_, EPOLL_CTL_DEL, fd, nullptr);
        for (const auto& [fd, events] : wanted) {
            auto known = std::lower_bound(mirrored_.begin(), mirrored_.end(), std::pair(fd, 0u),
                                          [](const auto& a, const auto& b) { return a.first < b.first; });
            epoll_event event{};
            event.events = events;
            event.data.fd = fd;
            if (known == mirrored_.end() || known->first != fd) {
                if (epoll_ctl(events_, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST)
                    epoll_ctl(events_, EPOLL_CTL_MOD, fd, &event);
            } else if (known->second != events) {
                if (epoll_ctl(events_, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
                    epoll_ctl(events_, EPOLL_CTL_ADD, fd, &event);
            }
        }
        mirrored_ = std::move(wanted);
    }
    armTimer(timeoutMs);
}

void PulseConnection::armTimer(int timeoutMs) {
    if (timeoutMs < 0 && !timerArmed_) return;
    itimerspec when{};
    if (timeoutMs >= 0) {
        // A zero time would disarm it: the soonest is a nanosecond.
        when.it_value.tv_sec = timeoutMs / 1000;
        when.it_value.tv_nsec = timeoutMs % 1000 * 1000000L;
        if (timeoutMs == 0) when.it_value.tv_nsec = 1;
    }
    // Setting it also clears an expiry not yet read.
    timerfd_settime(timer_, 0, &when, nullptr);
    timerArmed_ = timeoutMs >= 0;
}

} // namespace tarnlow::os
