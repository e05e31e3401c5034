// The caller's voice put back in order before it is recorded.
//
// RTP packets may come late, out of order, twice, or not at all. The buffer
// holds the last kHoldPackets packets and lets the oldest go once a newer one
// pushes it out, so a packet that comes up to kHoldPackets places (100 ms of
// 20-ms packets) behind its time still finds its place: a jitter of 60 ms is
// absorbed with room to spare. What leaves goes to the sink in sequence
// order, and a gap between two packets (by their RTP timestamps: a lost
// packet, or a pause in a sender that sends nothing in silence) is filled
// with the codec's silence, at most kMaxFillMillis a gap, so that the
// message keeps the caller's timing and one absurd timestamp cannot fill
// the disk. A duplicate, or a packet whose place has already been written,
// is dropped. A new SSRC (or a sequence number that jumps back far) starts
// the count afresh, after the packets held have gone to the sink.
//
// Nothing is allocated: the packets are held in fixed slots. The library's
// own jitter buffer (re_jbuf.h) is made for playout: it keeps its least
// depth back (the last packets of a call would never reach the file), drops
// what it holds when the SSRC changes, and leaves lost packets to the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sip_line {

constexpr size_t kHoldPackets = 5;
constexpr size_t kMaxPayloadBytes = 480;  // 60 ms of G.711; bigger packets are dropped
constexpr unsigned kMaxFillMillis = 1000;

class FrameSink {
public:
    virtual void write(const uint8_t* data, size_t n) = 0;

protected:
    ~FrameSink() = default;
};

struct JitterStats {
    uint64_t packets = 0;      // taken in
    uint64_t lost = 0;         // packets never seen, filled with silence
    uint64_t reordered = 0;    // came after a later one
    uint64_t duplicates = 0;   // dropped: already held or written
    uint64_t late = 0;         // dropped: its place was written already
    uint64_t dropped_odd = 0;  // dropped: empty or larger than kMaxPayloadBytes
};

class JitterBuffer {
public:
    explicit JitterBuffer(uint8_t silence = 0xFF) : silence_(silence) {}

    void set_silence(uint8_t silence) { silence_ = silence; }
    // One packet; what leaves goes to sink.
    void put(uint16_t seq, uint32_t timestamp, uint32_t ssrc, const uint8_t* payload, size_t n,
             FrameSink& sink);
    // Every packet held, in order, to sink (the end of a recording).
    void drain(FrameSink& sink);
    // Forgets what is held, the sequence and the counts (a new call).
    void reset();
    const JitterStats& stats() const { return stats_; }

private:
    struct Slot {
        uint16_t seq;
        uint32_t timestamp;
        uint16_t len;
        uint8_t data[kMaxPayloadBytes];
    };
    void release_oldest(FrameSink& sink);
    void fill(size_t n, FrameSink& sink);

    uint8_t silence_;
    Slot slots_[kHoldPackets + 1];
    size_t held_ = 0;  // slots_[0..held_) in sequence order
    bool started_ = false;
    uint32_t ssrc_ = 0;
    bool written_ = false;  // a packet has gone to the sink since the count began
    uint16_t last_seq_ = 0;
    uint32_t next_timestamp_ = 0;
    JitterStats stats_;
};

}  // namespace sip_line
