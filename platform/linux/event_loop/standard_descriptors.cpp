#include "standard_descriptors.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tarnlow::os {

void keepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free number: fd itself, unless a lower one is free too.
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            // Should this fail, fd stays closed as it was, and the next open
            // may take its number: nothing better can be done.
            dup2(null, fd);
            close(null); // a copy of /dev/null
        }
    }
}

} // namespace tarnlow::os
