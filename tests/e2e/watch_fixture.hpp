#pragma once

// What the end-to-end tests of the watch mode share: expected lines, starting
// the tool and recorders, and a test with its own private sound server of
// either kind, for the scenarios that hold on both.

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

#include "harness.hpp"

namespace e2e {

inline const std::string kEmpty = R"({"inputApps":[]})";
inline const std::string kListError = R"({"error":"cannot read the audio process list"})";
// Long enough for a stream to start and two polls to pass, with room for slow
// (sanitizer) builds.
constexpr auto kChange = 15s;
// Two full polls.
constexpr auto kQuiet = 4500ms;

inline std::string apps(std::initializer_list<std::string> ids) {
    std::string line = R"({"inputApps":[)";
    bool first = true;
    for (const auto& id : ids) {
        line += (first ? "\"" : ",\"") + id + "\"";
        first = false;
    }
    return line + "]}";
}

inline ChildProcess tarnlow(std::vector<std::string> args = {}, ChildProcess::Options options = {}) {
    args.insert(args.begin(), tarnlowPath());
    return ChildProcess(args, options);
}

// Waits for a line equal to expected; fails with every line seen otherwise.
inline void expectLine(ChildProcess& tool, const std::string& expected, Clock::duration timeout = kChange) {
    auto lines = tool.readUntil([&](const std::string& line) { return line == expected; }, timeout);
    ASSERT_FALSE(lines.empty()) << "no line; wanted " << expected << "; stderr: " << tool.errorOutput();
    EXPECT_EQ(lines.back(), expected) << "lines seen: " << testing::PrintToString(lines);
}

inline void expectQuiet(ChildProcess& tool) {
    auto line = tool.readLine(kQuiet);
    EXPECT_FALSE(line) << "unexpected line " << *line;
}

inline void expectEndsCleanly(ChildProcess& tool, int status = 0) {
    tool.closeStdin();
    EXPECT_EQ(tool.wait(3s), std::optional<int>(status)) << tool.whereItIs();
    EXPECT_EQ(tool.errorOutput(), "");
}

inline Server serverOf(Server server) { return server; }

// A test with its own private server, of the kind its parameter names (a
// Server, or a parameter that serverOf turns into one).
template <typename Param>
class ServerTestOf : public testing::TestWithParam<Param> {
protected:
    ServerTestOf() : server_(serverOf(this->GetParam())) {}

    void SetUp() override {
        E2E_REQUIRE(server_.started(), server_.startError());
        files_ = server_.dir() + "/rec-";
    }

    bool onPipeWire() const { return server_.kind() == Server::PipeWire; }
    // The capture client's interface that is the server's own: native on
    // PipeWire, pulse on PulseAudio.
    std::string ownApi() const { return onPipeWire() ? "native" : "pulse"; }

    // The recorder that comes with the server, and the name it is reported by.
    ChildProcess recorder() { return onPipeWire() ? pwRecord() : parecord(); }
    std::string recorderName() const { return onPipeWire() ? "pw-cat" : "pacat"; }

    ChildProcess pwRecord() {
        return ChildProcess({"/usr/bin/pw-record", "--target", "tarnlow-test-mic", files_ + "native.wav"});
    }
    ChildProcess parecord() {
        return ChildProcess({"/usr/bin/parecord", "--device=tarnlow-test-mic", files_ + "pulse.wav"});
    }

    SoundServer server_;
    std::string files_;
};
using WatchTest = ServerTestOf<Server>;

inline void PrintTo(Server server, std::ostream* out) {
    *out << (server == Server::PipeWire ? "PipeWire" : "PulseAudio");
}

inline auto everyServer() { return testing::Values(Server::PipeWire, Server::PulseAudio); }

inline std::string serverName(const testing::TestParamInfo<Server>& info) {
    return info.param == Server::PipeWire ? "PipeWire" : "PulseAudio";
}

} // namespace e2e
