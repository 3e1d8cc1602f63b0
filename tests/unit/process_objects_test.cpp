// From capturing streams to reported processes: who a pulse client is, and
// what a process is called, with the kernel's facts played by a fake.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "process_objects.hpp"

using namespace tarnlow::os;

namespace {

constexpr pid_t kPulse = 20;

class FakeFacts : public ProcessFacts {
public:
    std::map<pid_t, std::string> executables;
    std::map<pid_t, std::string> commands;
    std::map<std::pair<pid_t, pid_t>, std::size_t> connections;
    std::set<pid_t> unreadableConnections;
    std::set<pid_t> dead;
    int reads = 0;

    std::optional<std::string> executableName(pid_t pid) override {
        ++reads;
        auto found = executables.find(pid);
        return found == executables.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> commandName(pid_t pid) override {
        auto found = commands.find(pid);
        return found == commands.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) override {
        ++reads;
        if (unreadableConnections.count(pid)) return std::nullopt;
        auto found = connections.find({pid, peer});
        return found == connections.end() ? 0 : found->second;
    }
    bool alive(pid_t pid) override { return !dead.count(pid); }
};

StreamOwner pulseClient(std::uint32_t client, pid_t claimed, std::string binary) {
    return {StreamOwner::Kind::PulseClient, kPulse, client, claimed, std::move(binary)};
}

std::vector<pid_t> pids(const std::map<pid_t, ProcessObject>& objects) {
    std::vector<pid_t> result;
    for (const auto& [pid, object] : objects) result.push_back(pid);
    return result;
}

TEST(ProcessObjects, APulseClaimIsBelievedOnlyWithAConnectionForEveryClaimant) {
    struct Case {
        const char* what;
        std::string claimedBinary;
        std::size_t connections;
        std::size_t claimants;
        pid_t reportedAs;
    };
    for (const auto& c : std::vector<Case>{
             {"its own claim", "pacat", 1, 1, 55},
             {"a binary the process does not run", "pw-cat", 1, 1, kPulse},
             {"no binary named", "", 1, 1, kPulse},
             {"the binary as it reads after an upgrade", "pacat (deleted)", 1, 1, 55},
             {"two clients claim it, one connection", "pacat", 1, 2, kPulse},
             {"two clients claim it, two connections", "pacat", 2, 2, 55},
             {"no connection to the pulse server", "pacat", 0, 1, kPulse},
         }) {
        FakeFacts facts;
        facts.executables = {{55, "pacat"}, {kPulse, "pipewire"}};
        facts.connections[{55, kPulse}] = c.connections;
        CapturePicture picture;
        picture.capturing = {pulseClient(1, 55, c.claimedBinary)};
        for (std::uint32_t client = 1; client <= c.claimants; ++client) picture.pulseClaims.push_back({client, 55});
        Claims claims;
        auto objects = processObjects(picture, claims, facts);
        EXPECT_EQ(pids(objects), std::vector<pid_t>{c.reportedAs}) << c.what;
        if (c.reportedAs == 55) EXPECT_EQ(objects.at(55).believedBinary, "pacat") << c.what;
    }
}

TEST(ProcessObjects, AVerdictIsKeptUntilTheClaimantsChangeAndAFailedCheckIsNotKept) {
    FakeFacts facts;
    facts.executables = {{55, "pacat"}, {kPulse, "pipewire"}};
    facts.connections[{55, kPulse}] = 1;
    facts.unreadableConnections = {55};
    CapturePicture picture;
    picture.capturing = {pulseClient(1, 55, "pacat")};
    picture.pulseClaims = {{1, 55}};
    Claims claims;

    EXPECT_EQ(pids(processObjects(picture, claims, facts)), std::vector<pid_t>{kPulse}) << "not readable now";
    facts.unreadableConnections.clear();
    EXPECT_EQ(pids(processObjects(picture, claims, facts)), std::vector<pid_t>{55}) << "readable again";

    const int reads = facts.reads;
    EXPECT_EQ(pids(processObjects(picture, claims, facts)), std::vector<pid_t>{55});
    EXPECT_EQ(facts.reads, reads) << "nothing changed, nothing read";

    picture.pulseClaims.push_back({2, 55}); // a second client says it is 55 too
    EXPECT_EQ(pids(processObjects(picture, claims, facts)), std::vector<pid_t>{kPulse});
}

TEST(ProcessObjects, OneObjectPerLiveProcess) {
    FakeFacts facts;
    facts.dead = {31};
    CapturePicture picture;
    picture.capturing = {{StreamOwner::Kind::Process, 30, 0, std::nullopt, ""},
                         {StreamOwner::Kind::Process, 30, 0, std::nullopt, ""},
                         {StreamOwner::Kind::Process, 31, 0, std::nullopt, ""},
                         {StreamOwner::Kind::Server, 10, 0, std::nullopt, ""}};
    Claims claims;
    EXPECT_EQ(pids(processObjects(picture, claims, facts)), (std::vector<pid_t>{10, 30}));
}

TEST(ProcessObjects, ANameIsNeverEmpty) {
    FakeFacts facts;
    facts.executables = {{1, "rec"}, {2, ""}};
    facts.commands = {{2, "rec-comm"}, {3, "only-comm"}, {4, ""}};
    EXPECT_EQ(processName({1, "claimed"}, facts), "rec");
    EXPECT_EQ(processName({2, ""}, facts), "rec-comm");
    EXPECT_EQ(processName({3, "believed"}, facts), "believed");
    EXPECT_EQ(processName({3, ""}, facts), "only-comm");
    EXPECT_EQ(processName({4, ""}, facts), "pid 4");
    EXPECT_EQ(processName({5, ""}, facts), "pid 5");
}

} // namespace
