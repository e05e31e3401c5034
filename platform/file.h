// Message files: buffered binary streams, one byte at a time.
//
// InFile opens only regular files, and opens them without waiting: a FIFO or
// a device named like a message would otherwise block the call in open(2) or
// read(2) for ever. OutFile writes only a file of its own making: create()
// makes a new file (mode 0666 less the user's umask) exclusively, under a
// temporary name in the same directory, and renames it onto the path at once,
// so that whatever stood there (an earlier message, another user's file, a
// hard or symbolic link, a FIFO, a device) is replaced and never written
// through, and the path names the new data from its first byte on. Where the
// rename is refused (a directory at the path, another user's file in a sticky
// directory), the new file is removed again and create() fails. Both hold a
// fixed buffer; nothing is allocated per byte.
//
// What was written can be read back from the very file written, whatever
// comes to stand at the path later: close(&in) hands the open file to an
// InFile, positioned at its start.
//
// Write-through. OutFile keeps no byte in its buffer for long: a byte is
// written to the file at most kWriteThroughMillis (plus a few milliseconds)
// after it was put, so a program killed outright (SIGKILL, a crash) loses at
// most that much of a recording. The clock is read once per
// kWriteThroughCheck calls of put() or idle(), not per byte; a caller that
// waits for data calls idle() while it waits, so that the last bytes before a
// pause are written too.
//
// Failure contract: open/create return false and leave reason() set (an
// strerror text, or "not a regular file").
// A read error ends the file early and sets reason(). A write error is kept:
// put() returns false from then on, nothing more is written, and every byte
// that reached the file before stays in it; flush() and close() report errors
// that show only then (a full disk, a file size limit). The destructors close
// quietly.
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
    bool is_open() const { return fd_ >= 0; }

private:
    friend class OutFile;
    int refill();
    int fd_ = -1;
    const char* reason_ = nullptr;
    size_t pos_ = 0, len_ = 0;
    uint8_t buf_[4096];
};

constexpr long kWriteThroughMillis = 200;
constexpr int kWriteThroughCheck = 64;

class OutFile {
public:
    OutFile() = default;
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    bool create(const char* path);
    bool put(uint8_t byte) {
        if (len_ > 0 && len_ < sizeof buf_ && --countdown_ > 0 && !reason_) {
            buf_[len_++] = byte;
            return true;
        }
        return put_slow(byte);
    }
    // Nothing to put just now: writes out what has waited long enough.
    void idle() {
        if (len_ > 0 && --countdown_ <= 0) write_through();
    }
    bool flush();
    // Flushes, forces the data to the disk and closes. False if any write
    // failed, now or before. With reader given, the file is not closed but
    // handed to *reader, to be read from its start (even when a write failed:
    // it holds what was written).
    bool close(InFile* reader = nullptr);
    bool is_open() const { return fd_ >= 0; }
    bool failed() const { return reason_ != nullptr; }
    const char* reason() const { return reason_ ? reason_ : ""; }
    uint64_t written() const { return written_; }

private:
    bool put_slow(uint8_t byte);
    void write_through();
    int fd_ = -1;
    const char* reason_ = nullptr;
    size_t len_ = 0;
    int countdown_ = 0;          // put()/idle() calls until the clock is next read
    int64_t first_pending_ = 0;  // when the oldest byte in the buffer was put (ns)
    uint64_t written_ = 0;
    uint8_t buf_[4096];
};

}  // namespace platform
