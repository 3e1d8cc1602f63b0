#pragma once

// Why a read failed, for whoever is looking: with TARNLOW_DEBUG=1 in the
// environment each reason goes to standard error as one line; otherwise
// standard error stays silent. The tool's output is the same either way.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnlow::os {

inline bool debugging() {
    static const bool on = [] {
        const char* value = std::getenv("TARNLOW_DEBUG");
        return value && std::strcmp(value, "1") == 0;
    }();
    return on;
}

// Writes "tarnlow: <reason>" to standard error when debugging; returns
// nothing, so that a failing path reads `debugReason("..."); return std::nullopt;`.
inline void debugReason(std::string_view reason) {
    if (!debugging()) return;
    std::string line = "tarnlow: ";
    line.append(reason);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace tarnlow::os
