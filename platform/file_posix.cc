#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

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
    // The new file's own name: ".<name>.<16 hex digits>" beside path. O_EXCL
    // makes it ours or nothing: a name someone has put there already (a
    // file, a link) is never opened, only a fresh one is tried.
    const char* slash = std::strrchr(path, '/');
    size_t dir_len = slash ? size_t(slash - path + 1) : 0;
    char temp[PATH_MAX];
    if (std::strlen(path) + 18 >= sizeof temp) {
        reason_ = std::strerror(ENAMETOOLONG);
        return false;
    }
    int fd = -1;
    uint64_t seed = uint64_t(now_ns()) ^ (uint64_t(getpid()) << 40);
    for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        std::snprintf(temp, sizeof temp, "%.*s.%s.%016llx", int(dir_len), path, path + dir_len,
                      static_cast<unsigned long long>(seed));
        fd = ::open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        reason_ = std::strerror(errno);
        return false;
    }
    // Onto the path: one step, so that path never names a half-made file and
    // a kill from here on leaves the voice under the message's name.
    if (::rename(temp, path) < 0) {
        reason_ = std::strerror(errno);
        ::unlink(temp);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool OutFile::put_slow(uint8_t byte) {
    if (fd_ < 0 || reason_) return false;
    if (len_ == sizeof buf_ && !flush()) return false;
    if (len_ == 0) {
        first_pending_ = now_ns();
        countdown_ = kWriteThroughCheck;
    } else if (countdown_ <= 0) {
        write_through();
        if (reason_) return false;
        if (len_ == 0) {
            first_pending_ = now_ns();
            countdown_ = kWriteThroughCheck;
        }
    }
    buf_[len_++] = byte;
    return true;
}

void OutFile::write_through() {
    countdown_ = kWriteThroughCheck;
    if (len_ > 0 && now_ns() - first_pending_ >= kWriteThroughMillis * 1000000) flush();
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

bool OutFile::close(InFile* reader) {
    if (fd_ < 0) return reason_ == nullptr;
    flush();
    // The message is the user's data: make sure it is on the disk before the
    // call is reported done. Filesystems that cannot sync (EINVAL) are fine.
    if (!reason_ && fdatasync(fd_) < 0 && errno != EINVAL && errno != EROFS)
        reason_ = std::strerror(errno);
    if (reader && lseek(fd_, 0, SEEK_SET) == 0) {
        reader->close();
        reader->reason_ = nullptr;
        reader->pos_ = reader->len_ = 0;
        reader->fd_ = fd_;
    } else if (::close(fd_) < 0 && !reason_ && errno != EINTR) {
        reason_ = std::strerror(errno);
    }
    fd_ = -1;
    return reason_ == nullptr;
}

}  // namespace platform
