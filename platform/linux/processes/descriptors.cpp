/*
 * Works on this process's own descriptor table, read from /proc/self/fd. A caller takes a list
 * with openDescriptors() before connecting and hands it to connectionSocket() afterwards, which
 * looks for a stream socket that is not in it.
 */
#include "descriptors.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "decimal.hpp"

namespace tarnlow::os {

void keepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // open() takes the lowest free number, which differs from fd if a lower one is still
        // closed.
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        // Reading the directory needs a descriptor of its own, which is closed on return and so
        // left out.
        while (dirent* entry = readdir(dir))
            if (auto fd = parseDecimal<int>(entry->d_name, 0); fd && *fd != dirfd(dir)) fds.push_back(*fd);
        closedir(dir);
    }
    return fds;
}

int connectionSocket(const std::vector<int>& before, std::optional<pid_t>& credentialsPid) {
    for (int fd : openDescriptors()) {
        if (fd < 3 || std::find(before.begin(), before.end(), fd) != before.end()) continue;
        int type = 0;
        socklen_t typeSize = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM) continue;
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
            if (credentials.pid > 0) credentialsPid = credentials.pid;
            return fd;
        }
    }
    return -1;
}

} // namespace tarnlow::os
