#include "server_socket.hpp"

#include <algorithm>
#include <sys/socket.h>

namespace tarnlow::os {

namespace {

// Whether fd is a Unix socket.
bool isLocal(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.ss_family == AF_UNIX;
}

} // namespace

void ServerSocket::connecting() { before_ = facts_.ownDescriptors(); }

void ServerSocket::connected() {
    forget();
    for (int fd : facts_.ownDescriptors()) {
        if (fd < 3 || std::find(before_.begin(), before_.end(), fd) != before_.end()) continue;
        int type = 0;
        socklen_t typeSize = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM) continue;
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
            if (credentials.pid > 0) credentialsPid_ = credentials.pid;
            // A local peer with no pid in this namespace is read as 0 (as is
            // any peer over the network, which is not outside it but elsewhere).
            outside_ = credentials.pid == 0 && isLocal(fd);
            socket_ = fd;
            return;
        }
    }
}

void ServerSocket::forget() {
    socket_ = -1;
    credentialsPid_.reset();
    outside_ = false;
    daemon_.reset();
    file_.reset();
}

std::optional<SocketFile> ServerSocket::serverFile() {
    if (!file_ && socket_ >= 0) file_ = facts_.serverFileOf(socket_);
    return file_;
}

std::optional<pid_t> ServerSocket::daemonPid(const std::function<std::vector<pid_t>()>& candidates) {
    if (daemon_ || socket_ < 0) return daemon_;
    if (auto peer = facts_.peerOf(socket_)) {
        std::vector<pid_t> among;
        if (credentialsPid_) among.push_back(*credentialsPid_);
        if (candidates)
            for (pid_t pid : candidates())
                if (std::find(among.begin(), among.end(), pid) == among.end()) among.push_back(pid);
        daemon_ = facts_.holderOf(*peer, among, true);
    }
    if (!daemon_) daemon_ = credentialsPid_;
    return daemon_;
}

} // namespace tarnlow::os
