// Fixed-capacity FIFO of bytes, used for everything the modem sends to the host.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace modemsim {

template <size_t Capacity>
class ByteQueue {
public:
    size_t size() const { return len_; }
    size_t space() const { return Capacity - len_; }
    bool empty() const { return len_ == 0; }

    // Appends as much of [p, p+n) as fits; returns the number of bytes taken.
    size_t push(const void* p, size_t n) {
        const auto* src = static_cast<const uint8_t*>(p);
        n = std::min(n, space());
        size_t tail = (head_ + len_) % Capacity;
        size_t first = std::min(n, Capacity - tail);
        std::memcpy(buf_.data() + tail, src, first);
        std::memcpy(buf_.data(), src + first, n - first);
        len_ += n;
        return n;
    }

    // The longest contiguous run at the front, for a single write().
    const uint8_t* front(size_t& n) const {
        n = std::min(len_, Capacity - head_);
        return buf_.data() + head_;
    }

    void pop(size_t n) {
        n = std::min(n, len_);
        head_ = (head_ + n) % Capacity;
        len_ -= n;
    }

private:
    std::array<uint8_t, Capacity> buf_{};
    size_t head_ = 0;
    size_t len_ = 0;
};

}  // namespace modemsim
