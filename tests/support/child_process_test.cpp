/*
 * Runs small system programs through ChildProcess, runForOutput and runToEnd and compares the
 * lines, exit statuses and error text that come back. One test does so under a steady timer
 * signal, so a wait that gives up when interrupted shows as a wrong answer. The others cover
 * starts that must throw, the streams, signal settings and environment a child begins with, and
 * calls on a child that has already ended. Where a child's own state matters, it reports that
 * state as text on its standard output.
 */
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/time.h>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using support::ChildProcess;

namespace {

// A signal every millisecond whose handler does nothing and restarts no
// system call: every wait below is interrupted again and again.
class Interrupted {
public:
    Interrupted() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART
        sigaction(SIGALRM, &action, &before_);
        // The first pair is the period, the second the delay to the first tick, both 1000
        // microseconds. A zero delay would leave the timer disarmed, a zero period would fire only
        // once.
        itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~Interrupted() {
        itimerval off{};
        // The timer stops before the old action comes back: by default SIGALRM ends the process,
        // so a tick after the restore could kill the test run.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &before_, nullptr);
    }

private:
    struct sigaction before_ {};
};

// grep opens /proc/self/status itself, so the line shows the child's own set after exec, which
// keeps ignored signals ignored.
std::string sigIgnOf(const ChildProcess::Options& options) {
    ChildProcess child({"/bin/grep", "^SigIgn", "/proc/self/status"}, options);
    return child.readLine(10s).value_or("(none)");
}

} // namespace

TEST(ChildProcess, LinesAnswersAndStatusesSurviveInterruptions) {
    Interrupted interrupted;
    // The sleep holds the parent in readLine for some 200 ticks of the timer.
    ChildProcess child({"/bin/sh", "-c", "read line; sleep 0.2; echo \"got $line\"; echo oops >&2; exit 3"});
    ASSERT_TRUE(child.write("hello\n"));
    EXPECT_EQ(child.readLine(10s), "got hello");
    EXPECT_EQ(child.wait(10s), std::optional<int>(3));
    ASSERT_TRUE(child.usage());
    EXPECT_EQ(child.usage()->status, 3);
    EXPECT_EQ(child.errorOutput(), "oops\n");

    int status = -1;
    EXPECT_EQ(support::runForOutput({"/bin/sh", "-c", "sleep 0.2; echo out; exit 4"}, status), "out\n");
    EXPECT_EQ(status, 4);
    // $$ is the shell's own pid, so it dies of SIGTERM (15) and the status is 128 + 15 = 143.
    EXPECT_EQ(support::runToEnd({"/bin/sh", "-c", "sleep 0.2; kill -TERM $$"}).status, 128 + SIGTERM);
}

TEST(ChildProcess, WhatCannotStartIsAnErrorNamingIt) {
    // In the second case /bin/cat itself exists, so the message has to name the input file and not
    // the program.
    for (const auto& [argv, options, names] :
         {std::tuple{std::vector<std::string>{"/nonexistent/program"}, ChildProcess::Options{}, "/nonexistent/program"},
          std::tuple{std::vector<std::string>{"/bin/cat"},
                     ChildProcess::Options{.pipeStdin = false, .stdinFile = "/nonexistent/input"},
                     "/nonexistent/input"}}) {
        try {
            ChildProcess child(argv, options);
            ADD_FAILURE() << "started: " << argv[0];
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(names), std::string::npos) << error.what();
        }
    }
    int status = -1;
    EXPECT_THROW(support::runForOutput({"no-such-program-here"}, status), std::runtime_error);
}

TEST(ChildProcess, StartsWithTheStreamsSignalsAndEnvironmentAsked) {
    ::setenv("SUPPORT_TEST_KEPT", "kept", 1);
    ::setenv("SUPPORT_TEST_GONE", "here", 1);
    // ${NAME-unset} gives "unset" only for a variable that is absent, so a variable merely set to
    // empty would not pass.
    ChildProcess env({"/bin/sh", "-c", "echo \"$SUPPORT_TEST_KEPT ${SUPPORT_TEST_GONE-unset} $SUPPORT_TEST_NEW\""},
                     {.environment = {{"SUPPORT_TEST_GONE", std::nullopt}, {"SUPPORT_TEST_NEW", "new"}}});
    EXPECT_EQ(env.readLine(10s), "kept unset new");

    // Ignored by the child that asks for it alone, and never by this process.
    // Bit 13 of the ignored set is SIGPIPE (1 << 12 = 0x1000).
    struct sigaction byDefault {
    }, before{}, after{};
    // Set to the default first, since a SIGPIPE ignored by whoever started the tests would be
    // inherited by both children.
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, &before);
    const std::string ignoring = sigIgnOf({.ignoreSigpipe = true});
    const std::string defaulting = sigIgnOf({});
    // Puts the old action back and fetches the one in force until now, which shows whether
    // starting the children changed it here.
    sigaction(SIGPIPE, &before, &after);
    // Must stop the test here: "(none)" has 6 characters, and substr(7) on it would throw.
    ASSERT_TRUE(ignoring.starts_with("SigIgn:")) << ignoring;
    ASSERT_TRUE(defaulting.starts_with("SigIgn:")) << defaulting;
    EXPECT_NE(std::stoull(ignoring.substr(7), nullptr, 16) & 0x1000, 0u) << ignoring;
    EXPECT_EQ(std::stoull(defaulting.substr(7), nullptr, 16) & 0x1000, 0u) << defaulting;
    EXPECT_EQ(after.sa_handler, SIG_DFL);

    // Standard output stays a pipe, so the child can still answer, first for descriptor 0 and then
    // for 2.
    ChildProcess closed(
        {"/bin/sh", "-c", "for fd in 0 2; do [ -e /proc/self/fd/$fd ] && echo open || echo closed; done"},
        {.pipeStdin = false, .closeStdin = true, .closeStderr = true});
    EXPECT_EQ(closed.readLine(10s), "closed");
    EXPECT_EQ(closed.readLine(10s), "closed");

    ChildProcess fromFile({"/bin/cat"}, {.pipeStdin = false, .stdinFile = "/proc/self/cmdline"});
    EXPECT_EQ(fromFile.wait(10s), std::optional<int>(0));
    EXPECT_FALSE(fromFile.write("nowhere to go\n"));
}

TEST(ChildProcess, AChildThatIsGoneTakesNothingWithIt) {
    ChildProcess gone({"/bin/true"});
    ASSERT_EQ(gone.wait(10s), std::optional<int>(0));
    EXPECT_FALSE(gone.write(std::string(1 << 20, 'x'))); // its reader is gone: EPIPE, not SIGPIPE
    EXPECT_EQ(gone.readLine(1s), std::nullopt);
    // A reaped pid may be given to an unrelated process, so the old number must not be signalled.
    gone.signal(SIGKILL); // reaped: nothing to signal
    EXPECT_EQ(gone.whereItIs(), "ended");
}
