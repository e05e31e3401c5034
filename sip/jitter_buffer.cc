/*
 * Keeps packets sorted by sequence number in a small array and writes them out from the front.
 * put() releases the oldest once more than kHoldPackets are held, and drain() releases the rest.
 * Sequence numbers decide order and the lost count; timestamps alone decide how much silence goes
 * in.
 */
#include "sip/jitter_buffer.h"

#include "sip/codec.h"

#include <cstring>

namespace sip_line {
namespace {

// How far b is after a, sequence numbers wrapping at 2^16.
int seq_after(uint16_t a, uint16_t b) { return int16_t(uint16_t(b - a)); }

// A jump back by more than this many packets is a sender that started
// counting afresh, not a late packet.
constexpr int kRestartJump = 100;

}  // namespace

void JitterBuffer::reset() {
    held_ = 0;
    started_ = false;
    written_ = false;
    stats_ = JitterStats{};
}

void JitterBuffer::fill(size_t n, FrameSink& sink) {
    uint8_t quiet[kMaxPayloadBytes];
    std::memset(quiet, silence_, sizeof quiet);
    while (n > 0) {
        size_t part = n < sizeof quiet ? n : sizeof quiet;
        sink.write(quiet, part);
        n -= part;
    }
}

void JitterBuffer::release_oldest(FrameSink& sink) {
    const Slot& s = slots_[0];
    if (written_) {
        int gap = seq_after(last_seq_, s.seq) - 1;
        if (gap > 0) stats_.lost += unsigned(gap);
        // A sample is one byte, so timestamps count bytes: 2 bytes at timestamp 0, then a packet
        // at 10, leave 8 to fill. The signed difference survives wrapping, and an overlap turns
        // negative and fills nothing.
        int32_t missing = int32_t(s.timestamp - next_timestamp_);
        constexpr int32_t kMaxFill = int32_t(kSampleRate / 1000 * kMaxFillMillis);
        if (missing > 0) fill(size_t(missing < kMaxFill ? missing : kMaxFill), sink);
    }
    sink.write(s.data, s.len);
    written_ = true;
    last_seq_ = s.seq;
    next_timestamp_ = s.timestamp + s.len;
    std::memmove(&slots_[0], &slots_[1], (held_ - 1) * sizeof(Slot));
    --held_;
}

void JitterBuffer::drain(FrameSink& sink) {
    while (held_ > 0) release_oldest(sink);
}

void JitterBuffer::put(uint16_t seq, uint32_t timestamp, uint32_t ssrc, const uint8_t* payload,
                       size_t n, FrameSink& sink) {
    if (n == 0 || n > kMaxPayloadBytes) {
        ++stats_.dropped_odd;
        return;
    }
    bool restart = started_ && ssrc != ssrc_;
    // After 500 was written, 400 is merely late (-100), while 399 (-101) restarts the count.
    if (started_ && !restart && written_ && seq_after(last_seq_, seq) < -kRestartJump)
        restart = true;
    if (restart) {
        drain(sink);
        // Keeps the next release from counting or filling a gap between the old numbering and the
        // new.
        written_ = false;
    }
    started_ = true;
    ssrc_ = ssrc;
    if (written_ && seq_after(last_seq_, seq) <= 0) {
        ++(seq == last_seq_ ? stats_.duplicates : stats_.late);
        return;
    }
    // Its place among the held, from the newest back.
    size_t at = held_;
    while (at > 0 && seq_after(slots_[at - 1].seq, seq) < 0) --at;
    if (at > 0 && slots_[at - 1].seq == seq) {
        ++stats_.duplicates;
        return;
    }
    if (at < held_) ++stats_.reordered;
    // The array has one slot beyond kHoldPackets, so the newcomer fits before the oldest leaves.
    std::memmove(&slots_[at + 1], &slots_[at], (held_ - at) * sizeof(Slot));
    Slot& s = slots_[at];
    s.seq = seq;
    s.timestamp = timestamp;
    s.len = uint16_t(n);
    std::memcpy(s.data, payload, n);
    ++held_;
    ++stats_.packets;
    if (held_ > kHoldPackets) release_oldest(sink);
}

}  // namespace sip_line
