// Who the sound server's processes are, by the kernel's word: the daemon holds
// the other end of the tool's connection; the pulse front end is the client of
// the daemon that holds the pulse socket's listener. Whatever either runs or
// says, the sockets decide.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "fake_process_facts.hpp"
#include "pulse_front_end.hpp"
#include "server_socket.hpp"

using namespace tarnlow::os;
using tarnlow::os::fakes::FakeFacts;

namespace {

// A connected pair of sockets standing for the tool's connection to a server.
struct Connection {
    int ends[2] = {-1, -1};
    Connection() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~Connection() {
        for (int fd : ends) close(fd);
    }
    int ours() const { return ends[0]; }
};

constexpr ino_t kPeer = 900; // the other end of the connection

TEST(ServerIdentity, TheDaemonHoldsTheOtherEndOfTheConnection) {
    struct Case {
        const char* what;
        std::optional<ino_t> peer;   // the kernel's table names it
        std::optional<pid_t> holder; // who holds the other end
        std::vector<pid_t> clients;  // the server's clients, by the pids it had from the kernel
        std::optional<pid_t> daemon; // none: the credentials' pid
    };
    const std::vector<Case> cases = {
        {"its holder, wherever it is", kPeer, 4242, {}, 4242},
        {"a client of the server holding it", kPeer, 31, {31}, 31},
        {"nobody here holds it: the credentials", kPeer, std::nullopt, {31}, std::nullopt},
        {"the socket table cannot be read: the credentials", std::nullopt, 4242, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFacts facts;
        Connection connection;
        facts.own = {0, 1, 2};
        ServerSocket socket(facts);
        socket.connecting();
        facts.own.push_back(connection.ours());
        socket.connected();
        ASSERT_TRUE(socket.found());
        EXPECT_FALSE(socket.outsidePidNamespace()) << "a peer with a pid here";
        if (c.peer) facts.peers[connection.ours()] = *c.peer;
        if (c.holder) facts.endHolders[kPeer] = *c.holder;
        // The credentials of a socketpair are this process's.
        EXPECT_EQ(socket.daemonPid([&] { return c.clients; }), c.daemon.value_or(getpid()));
    }
}

TEST(ServerIdentity, TheDaemonIsKeptOnceFoundAndForgottenWithTheConnection) {
    FakeFacts facts;
    Connection connection, before;
    facts.own = {0, 1, 2, before.ours()};
    ServerSocket socket(facts);
    socket.connecting();
    socket.connected();
    EXPECT_FALSE(socket.found()) << "a descriptor held before connecting is not the connection";
    EXPECT_EQ(socket.daemonPid(), std::nullopt);

    facts.own.push_back(connection.ours());
    socket.connected();
    ASSERT_TRUE(socket.found());
    facts.peers[connection.ours()] = kPeer;
    facts.endHolders[kPeer] = 4242;
    facts.serverFiles[connection.ours()] = {77, 8};
    EXPECT_EQ(socket.daemonPid(), 4242);
    EXPECT_EQ(socket.serverFile(), (SocketFile{77, 8}));
    facts.endHolders[kPeer] = 5353;
    facts.serverFiles.clear();
    EXPECT_EQ(socket.daemonPid(), 4242) << "kept";
    EXPECT_EQ(socket.serverFile(), (SocketFile{77, 8})) << "kept";
    socket.forget();
    EXPECT_FALSE(socket.found());
    EXPECT_EQ(socket.daemonPid(), std::nullopt);
}

TEST(ServerIdentity, ThePulseFrontEndHoldsThePulseSocketsListener) {
    const std::vector<std::string> paths{"/run/user/1000/pulse/native", "/var/run/pulse/native"};
    struct Case {
        const char* what;
        std::map<std::string, ino_t> listeners;
        pid_t holder; // of listener 300
        std::optional<pid_t> frontEnd;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"a client of the daemon holds it", {{paths[0], 300}}, 20, 20, paths[0]},
        {"at a later path", {{paths[1], 300}}, 21, 21, paths[1]},
        {"held by a process that is no client of the daemon", {{paths[0], 300}}, 99, std::nullopt, paths[0]},
        {"the first path with a listener decides", {{paths[0], 300}, {paths[1], 301}}, 99, std::nullopt, paths[0]},
        {"no listener anywhere", {}, 20, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFacts facts;
        facts.listeners = c.listeners;
        facts.endHolders[300] = c.holder;
        facts.endHolders[301] = 21;
        const auto found = findPulseFrontEnd(facts, paths, {20, 21});
        EXPECT_EQ(found.pid, c.frontEnd);
        EXPECT_EQ(found.socketPath, c.path);
    }
    FakeFacts facts;
    EXPECT_EQ(pulseSocketFile(facts, paths), std::nullopt);
    facts.socketFiles[paths[1]] = {5, 6};
    EXPECT_EQ(pulseSocketFile(facts, paths), (SocketFile{5, 6}));
}

} // namespace
