#pragma once

// What this client may see of the graph. Any client the server does not
// restrict may take read permission away from this one, and the server then
// tells of the hidden objects exactly as of removed ones; a restricted default
// over explicit grants hides objects still to come without a word. So the
// tool asks for its own permissions at every read with news, and every few
// quiet polls with the question that hears the server alive. A client may
// not raise its own permissions (the server keeps only what it had): a view
// with anything unreadable in it is given up, and the next read starts over on
// a new connection, which is given the default.

#include <chrono>
#include <cstdint>
#include <optional>

#include <pipewire/pipewire.h>

namespace tarnlow::os {

class PipeWireView {
public:
    using Clock = std::chrono::steady_clock;

    // A new connection: nothing asked, nothing known.
    void reset() { *this = {}; }

    // Asks for the permissions of own (this client's own object), unless a
    // question is still unanswered: its answer comes first, and covers
    // everything told before it. Whether it asked (not before own is known).
    bool ask(pw_client* own, Clock::time_point now);
    // The answer, in parts: the default first, then every object given its
    // own. False when anything is unreadable: the view is restricted.
    bool answered(std::uint32_t index, std::uint32_t count, const pw_permission* permissions);
    // An object went, removed or hidden: only the next answer tells which.
    void objectGone() { confirmed_ = false; }
    // This connection's view is not all of the graph.
    void restrict() { restricted_ = true; }

    // An answer showed everything readable, and no object went since.
    bool confirmed() const { return confirmed_; }
    bool restricted() const { return restricted_; }
    // Since when a question has been unanswered.
    std::optional<Clock::time_point> askedAt() const { return askedAt_; }

private:
    std::optional<Clock::time_point> askedAt_;
    bool confirmed_ = false;
    bool restricted_ = false;
};

} // namespace tarnlow::os
