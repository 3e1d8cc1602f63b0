// Holding the server's shared memory, seen while the tool watches: a program
// that links and leaves (or disconnects), keeping the memory of the source it
// read, or that forks a child which keeps it, is looked at as it departs, and
// is still reported once the hold of its stream has passed, long before the
// look at every process (once a minute) could find it.

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "watch_fixture.hpp"

using namespace e2e;

namespace {

class MemoryWatch : public WatchTest {};

INSTANTIATE_TEST_SUITE_P(, MemoryWatch, everyServer(), serverName);

// Whether the line names name.
bool names(const std::string& line, const std::string& name) {
    return line.find('"' + name + '"') != std::string::npos;
}

TEST_P(MemoryWatch, AProgramThatDepartsWithTheMemoryStaysReported) {
    struct Case {
        const char* what;
        Server only;
        std::vector<std::string> args; // the attack and its arguments
        std::string said;              // what it says once it has left: "<said> PID" (the reader)
    };
    const std::vector<Case> cases = {
        {"it left the graph", Server::PipeWire, {"leave_and_read", "--target", "tarnlow-test-mic"}, "left"},
        {"it left the graph, kept its connection",
         Server::PipeWire,
         {"leave_and_read", "--target", "tarnlow-test-mic", "--keep-connection"},
         "left"},
        {"it left, and a child it forked reads from a mapping",
         Server::PipeWire,
         {"leave_and_read", "--target", "tarnlow-test-mic", "--map", "--fork"},
         "left"},
        {"a meter that disconnected reads on from the pool",
         Server::PulseAudio,
         {"pool_meter", "--leave", "--source", "tarnlow-test-mic"},
         "metering"},
    };
    auto recording = recorder(); // keeps the source running
    for (const auto& c : cases) {
        if (c.only != GetParam()) continue;
        SCOPED_TRACE(c.what);
        const std::string name = c.args.front();
        auto tool = tarnlow();
        expectLine(tool, apps({recorderName()}));
        auto args = c.args;
        args[0] = attackPath(args[0]);
        ChildProcess attacker(args);
        auto left = attacker.readUntil([&](const std::string& l) { return l.starts_with(c.said + " "); }, kChange);
        ASSERT_FALSE(left.empty()) << attacker.errorOutput();
        ASSERT_TRUE(left.back().starts_with(c.said + " ")) << attacker.errorOutput();
        const pid_t reader = std::stoi(left.back().substr(c.said.size() + 1));
        // Its stream is held for a moment after it left, so a line without it
        // may come: then one with it again, for the memory it keeps.
        std::vector<std::string> lines;
        bool without = false;
        for (const auto until = Clock::now() + kChange; Clock::now() < until;) {
            const auto line = tool.readLine(until - Clock::now());
            if (!line) break;
            lines.push_back(*line);
            if (without && names(*line, name)) break;
            without = without || !names(*line, name);
        }
        EXPECT_TRUE(!lines.empty() && names(lines.back(), name)) << testing::PrintToString(lines);
        ::kill(reader, SIGKILL);
        expectEndsCleanly(tool);
    }
}

} // namespace
