// The call's voice over RTP (the library's RTP socket): what we send, one
// packet a tick of the media clock, and what the caller sends, through the
// jitter buffer to whoever records it; the caller's keys, from RFC 4733
// telephone-events in the stream (and, through push_key(), from SIP INFO).
//
// Every packet is outside input. A packet from an address other than the
// one the caller's SDP gave is dropped (the port is not compared: some
// senders send from another port than the one they receive on); so is one
// of a payload type the call did not agree on. The first packet of each kind
// and the first dropped one are traced, not every packet; the call's figures
// are traced when it ends ("got: RTP 1500 packets, 3 lost, ...").
//
// The keys wait in a queue of kMaxKeys; more keys than that before anyone
// takes them are dropped (a peer cannot fill the memory).
#pragma once

#include "sip/account.h"
#include "sip/jitter_buffer.h"
#include "sip/libre.h"
#include "sip/offer.h"

#include <cstdint>

namespace sip_line {

constexpr size_t kMaxKeys = 64;

class Media {
public:
    explicit Media(const Account& account) : account_(account) {}
    ~Media() { close(); }
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    // Binds an RTP port of the account's range on ip. False (after one
    // console line) when none is free.
    bool open(const struct sa& ip);
    // Our address and port, for the SDP answer.
    const struct sa& local() const { return local_; }
    // The call's terms: where to send, the codec, the keys' payload type.
    void start(const Negotiated& terms);
    // The call is over: the figures traced, nothing more sent or taken.
    void close();

    // One packet of voice to the caller.
    void send(const uint8_t* payload, size_t n);
    // Where the caller's voice goes from now on (nullptr: nowhere); drain()
    // gives it what the jitter buffer still holds.
    void set_sink(FrameSink* sink) { sink_ = sink; }
    void drain();

    bool has_key() const { return key_count_ > 0; }
    bool take_key(char* key);
    void push_key(char key, const char* how);
    // The keys' trace says "a digit" for each digit: the owner's code is
    // keyed on this line, and never shown.
    void hide_digits() { hide_digits_ = true; }

    // The packet handler (the library's), public for its callback.
    void received(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb);

private:
    void voice(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb);
    void event(struct mbuf* mb);

    const Account& account_;
    struct rtp_sock* rtp_ = nullptr;
    struct telev* telev_ = nullptr;
    struct mbuf* packet_ = nullptr;
    struct sa local_ {};
    Negotiated terms_;
    bool live_ = false;
    uint32_t timestamp_ = 0;
    bool marker_ = true;
    bool key_down_ = false;
    bool hide_digits_ = false;
    bool traced_sent_ = false, traced_voice_ = false, traced_foreign_ = false, traced_odd_ = false;
    FrameSink* sink_ = nullptr;
    JitterBuffer jitter_;
    char keys_[kMaxKeys];
    size_t key_head_ = 0, key_count_ = 0;
};

// The address of ours that a packet to dst leaves from (for an SDP answer
// when we listen on every address). False when there is no route.
bool local_address_towards(const struct sa& dst, struct sa* out);

}  // namespace sip_line
