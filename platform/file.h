// Message files: buffered binary streams, one byte at a time.
//
// InFile opens only regular files, and opens them without waiting: a FIFO or
// a device named like a message would otherwise block the call in open(2) or
// read(2) for ever. OutFile creates a file (or empties it) with mode 0666 less
// the user's umask. Both hold a fixed buffer; nothing is allocated per byte.
//
// Failure contract: open/create return false and leave reason() set (an
// strerror text, or "not a regular file"). A read error ends the file early
// and sets reason(). A write error is kept: put() returns false from then on,
// nothing more is written, and every byte that reached the file before stays
// in it; flush() and close() report errors that show only then (a full disk,
// a file size limit). The destructors close quietly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class InFile {
public:
    InFile() = default;
    ~InFile();
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;

    bool open(const char* path);
    // The next byte (0-255), or -1 at the end of the file or on a read error.
    int get() {
        if (pos_ < len_) return buf_[pos_++];
        return refill();
    }
    bool failed() const { return reason_ != nullptr; }
    const char* reason() const { return reason_ ? reason_ : ""; }
    void close();

private:
    int refill();
    int fd_ = -1;
    const char* reason_ = nullptr;
    size_t pos_ = 0, len_ = 0;
    uint8_t buf_[4096];
};

class OutFile {
public:
    OutFile() = default;
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    bool create(const char* path);
    bool put(uint8_t byte) {
        if (len_ < sizeof buf_ && fd_ >= 0 && !reason_) {
            buf_[len_++] = byte;
            return true;
        }
        return put_slow(byte);
    }
    bool flush();
    // Flushes, forces the data to the disk and closes. False if any write
    // failed, now or before.
    bool close();
    bool is_open() const { return fd_ >= 0; }
    bool failed() const { return reason_ != nullptr; }
    const char* reason() const { return reason_ ? reason_ : ""; }
    uint64_t written() const { return written_; }

private:
    bool put_slow(uint8_t byte);
    int fd_ = -1;
    const char* reason_ = nullptr;
    size_t len_ = 0;
    uint64_t written_ = 0;
    uint8_t buf_[4096];
};

}  // namespace platform
