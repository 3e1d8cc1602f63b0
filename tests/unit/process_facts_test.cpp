// What the kernel says of a process, kept for as long as it lives.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "fake_process_facts.hpp"

using namespace tarnlow::os;
using fakes::FakeEnds;
using fakes::FakeFacts;

namespace {

// A process that has exited and not been reaped yet still takes signals, but
// it has ended: it is never reported (nor held) under what is left of it.
TEST(KeptProcessFacts, AZombieHasEnded) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0); // ended, not reaped
    EXPECT_TRUE(systemProcessFacts().alive(child)) << "signals still reach it";
    {
        Generation changes;
        KeptProcessFacts facts(systemProcessFacts(), loopProcessEnds(), changes);
        EXPECT_FALSE(facts.alive(child));
    }
    waitpid(child, nullptr, 0);
}

TEST(KeptProcessFacts, FactsLastAsLongAsTheProcessAndNoLonger) {
    FakeFacts source;
    FakeEnds ends;
    source.executables = {{7, "first"}};
    source.responsibles = {{7, 3}};
    Generation changes;
    KeptProcessFacts facts(source, ends, changes);
    EXPECT_EQ(facts.executableName(7), "first");
    EXPECT_EQ(facts.responsible(7), 3);
    const int reads = source.reads;
    EXPECT_EQ(facts.executableName(7), "first");
    EXPECT_EQ(facts.responsible(7), 3);
    EXPECT_EQ(source.reads, reads) << "kept";

    // Pid 7 ends and is given to another process before anyone looks again.
    const auto before = changes.value();
    ends.end(7);
    EXPECT_NE(changes.value(), before) << "what was learnt of it may no longer hold";
    source.executables = {{7, "second"}};
    source.responsibles = {{7, 0}};
    EXPECT_EQ(facts.executableName(7), "second");
    EXPECT_EQ(facts.responsible(7), 0);

    // Not asked about between two sweeps: forgotten, and no longer watched.
    facts.forgetUnasked();
    facts.forgetUnasked();
    EXPECT_FALSE(ends.watched.count(7));

    // A process that cannot be watched is read afresh each time.
    ends.unwatchable = {8};
    source.commands = {{8, "a"}};
    EXPECT_EQ(facts.commandName(8), "a");
    source.commands = {{8, "b"}};
    EXPECT_EQ(facts.commandName(8), "b");
}

} // namespace
