#pragma once

// The C libraries this tool talks through (libpipewire, libpulse) call back
// into it from their own frames, which no exception may unwind through. So a
// callback runs guarded: what it throws is kept, and thrown again once the
// library has returned (rethrowKept), where the read or the main loop that
// called into it ends as a failed read does.

#include <exception>
#include <utility>

namespace tarnlow::os {

inline std::exception_ptr& keptFailure() {
    static std::exception_ptr kept;
    return kept;
}

// Runs a callback's body; the first failure is kept.
template <typename Body>
void guarded(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        if (!keptFailure()) keptFailure() = std::current_exception();
    }
}

// After a call into a library that may have called back: throws what a
// callback kept.
inline void rethrowKept() {
    if (auto kept = std::exchange(keptFailure(), nullptr)) std::rethrow_exception(kept);
}

} // namespace tarnlow::os
