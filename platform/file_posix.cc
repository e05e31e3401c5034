#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace platform {

InFile::~InFile() { close(); }

bool InFile::open(const char* path) {
    close();
    reason_ = nullptr;
    pos_ = len_ = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        reason_ = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        reason_ = std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        reason_ = std::strerror(EISDIR);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason_ = "not a regular file";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

int InFile::refill() {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n > 0) {
            pos_ = 1;
            len_ = size_t(n);
            return buf_[0];
        }
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        reason_ = std::strerror(errno);
        return -1;
    }
}

void InFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

OutFile::~OutFile() { close(); }

bool OutFile::create(const char* path) {
    close();
    reason_ = nullptr;
    len_ = 0;
    written_ = 0;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        reason_ = std::strerror(errno);
        return false;
    }
    fd_ = fd;
    return true;
}

bool OutFile::put_slow(uint8_t byte) {
    if (fd_ < 0 || reason_) return false;
    if (!flush()) return false;
    buf_[len_++] = byte;
    return true;
}

bool OutFile::flush() {
    if (fd_ < 0) return false;
    if (reason_) {
        len_ = 0;
        return false;
    }
    size_t done = 0;
    while (done < len_) {
        ssize_t n = ::write(fd_, buf_ + done, len_ - done);
        if (n > 0) {
            done += size_t(n);
            written_ += uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        reason_ = std::strerror(n < 0 ? errno : ENOSPC);
        break;
    }
    len_ = 0;
    return reason_ == nullptr;
}

bool OutFile::close() {
    if (fd_ < 0) return reason_ == nullptr;
    flush();
    // The message is the user's data: make sure it is on the disk before the
    // call is reported done. Filesystems that cannot sync (EINVAL) are fine.
    if (!reason_ && fdatasync(fd_) < 0 && errno != EINVAL && errno != EROFS)
        reason_ = std::strerror(errno);
    if (::close(fd_) < 0 && !reason_ && errno != EINTR) reason_ = std::strerror(errno);
    fd_ = -1;
    return reason_ == nullptr;
}

}  // namespace platform
