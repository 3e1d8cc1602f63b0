#pragma once

// The one count of what changed between two reads. Every source of evidence
// (the server's connection, the kernel's views, the facts about processes, the
// records of clients) bumps it where its change happens, as it happens; a
// read that finds it where the last one left it has nothing new to assemble.

#include <cstdint>

namespace tarnlow::os {

class Generation {
public:
    // Something a read would find has changed.
    void bump() { ++value_; }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 1;
};

} // namespace tarnlow::os
