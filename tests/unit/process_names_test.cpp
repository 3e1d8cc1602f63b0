// What a reported process is called, and the application it is reported under.

#include <gtest/gtest.h>

#include "fake_process_facts.hpp"
#include "process_names.hpp"

using namespace tarnlow::os;
using fakes::FakeFacts;

namespace {

TEST(ProcessNames, ANameIsNeverEmpty) {
    FakeFacts facts;
    facts.executables = {{1, "rec"}, {2, ""}};
    facts.commands = {{2, "rec-comm"}, {3, "only-comm"}, {4, ""}};
    EXPECT_EQ(processName({1, "claimed"}, facts), "rec");
    EXPECT_EQ(processName({2, ""}, facts), "rec-comm");
    EXPECT_EQ(processName({3, "believed"}, facts), "believed");
    EXPECT_EQ(processName({3, ""}, facts), "only-comm");
    EXPECT_EQ(processName({4, ""}, facts), "pid 4");
    EXPECT_EQ(processName({5, ""}, facts), "pid 5");
    // One that ended since the list was read has no name, and is left out.
    facts.dead = {5};
    EXPECT_EQ(processName({5, ""}, facts), std::nullopt);
}

// Where the system keeps a process's files from us (a confined tool), the
// server's word names it rather than its pid; a process that calls itself
// nothing where it can be read is still named by its pid.
TEST(ProcessNames, ARefusedProcessIsNamedByTheServersWord) {
    FakeFacts facts;
    facts.commands = {{4, ""}};
    EXPECT_EQ(processName({5, "", "pw-cat"}, facts), "pw-cat");
    EXPECT_EQ(processName({4, "", "pw-cat"}, facts), "pid 4");
    EXPECT_EQ(processName({5, ""}, facts), "pid 5");
}

// The app id of the sandbox a process runs in, as this process reads it, else
// its application unit's (of the process answerable for it), else the one the
// server found its client in.
TEST(ProcessNames, TheApplicationAProcessIsReportedUnder) {
    FakeFacts facts;
    facts.executables = {{7, "helper"}, {8, "app"}};
    facts.responsibles = {{7, 8}};
    facts.applicationIds = {{8, "org.example.Unit"}};
    auto named = namedProcess({7, "", "", "org.example.Server"}, facts);
    EXPECT_EQ(named.responsiblePid, 8);
    EXPECT_EQ(named.name, "helper");
    EXPECT_EQ(named.applicationId, "org.example.Unit");
    facts.sandboxAppIds = {{7, "org.example.Sandbox"}};
    EXPECT_EQ(namedProcess({7, "", "", "org.example.Server"}, facts).applicationId, "org.example.Sandbox");
    facts.sandboxAppIds.clear();
    facts.applicationIds.clear();
    EXPECT_EQ(namedProcess({7, "", "", "org.example.Server"}, facts).applicationId, "org.example.Server");
    EXPECT_EQ(namedProcess({9, ""}, facts).responsiblePid, 9) << "answerable for itself";
}

} // namespace
