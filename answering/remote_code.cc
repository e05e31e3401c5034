#include "answering/remote_code.h"

#include "messages/code_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

bool refuse(const char* path, const std::string& why) {
    std::cout << "The remote code file " << path << " is refused (" << why
              << "): no messages by phone in this call" << std::endl;
    return false;
}

}  // namespace

bool read_remote_code(const char* path, std::string* code) {
    code->clear();
    // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO at the
    // name cannot hold the call in open(2).
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refuse(path, errno == ELOOP ? "it is a link" : std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(path, "not a regular file");
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        ::close(fd);
        return refuse(path, "owned by another user");
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return refuse(path, std::string("mode ") + mode + ": others may read it; chmod 600 it");
    }
    char text[kMaxCodeDigits + 3];
    ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n < 0) return refuse(path, std::strerror(errno));
    size_t len = size_t(n);
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len > 0 && text[len - 1] == '\r') --len;
    bool digits = len >= kMinCodeDigits && len <= kMaxCodeDigits;
    for (size_t i = 0; digits && i < len; ++i) digits = text[i] >= '0' && text[i] <= '9';
    if (!digits)
        return refuse(path, "it must hold one line of " + std::to_string(kMinCodeDigits) + " to " +
                                std::to_string(kMaxCodeDigits) + " digits");
    code->assign(text, len);
    std::memset(text, 0, sizeof text);
    return true;
}
