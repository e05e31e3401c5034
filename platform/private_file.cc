#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

int open_private_file(const char* path, std::string* why) {
    // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO at the
    // name cannot hold the call in open(2).
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a link" : std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
        *why = "owned by another user";
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        *why = std::string("mode ") + mode + ": others may read it; chmod 600 it";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace platform
