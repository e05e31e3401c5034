#include "sip/media.h"

#include "sip/trace.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

namespace sip_line {
namespace {

class NoSink : public FrameSink {
public:
    void write(const uint8_t*, size_t) override {}
};
NoSink g_no_sink;

void on_rtp(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb, void* arg) {
    static_cast<Media*>(arg)->received(src, hdr, mb);
}

std::string address_text(const struct sa& a) {
    char text[64];
    re_snprintf(text, sizeof text, "%J", &a);
    return text;
}

}  // namespace

bool local_address_towards(const struct sa& dst, struct sa* out) {
    int fd = socket(sa_af(&dst), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, &dst.u.sa, dst.len) == 0;
    if (ok) {
        sa_init(out, sa_af(&dst));
        ok = getsockname(fd, &out->u.sa, &out->len) == 0;
    }
    ::close(fd);
    return ok;
}

bool Media::open(const struct sa& ip) {
    close();
    int err = rtp_listen(&rtp_, IPPROTO_UDP, &ip, account_.rtp_port_min, account_.rtp_port_max,
                         false, on_rtp, nullptr, this);
    if (!err) err = telev_alloc(&telev_, TELEV_PTIME);
    if (err) {
        std::cout << "No port for the voice from " << account_.rtp_port_min << " to "
                  << account_.rtp_port_max << ": " << std::strerror(err) << std::endl;
        close();
        return false;
    }
    if (!packet_) packet_ = mbuf_alloc(RTP_HEADER_SIZE + kMaxPayloadBytes);
    if (!packet_) {
        close();
        return false;
    }
    sa_cpy(&local_, &ip);
    sa_set_port(&local_, sa_port(rtp_local(rtp_)));
    jitter_.reset();
    key_head_ = key_count_ = 0;
    traced_sent_ = traced_voice_ = traced_foreign_ = traced_odd_ = false;
    marker_ = true;
    key_down_ = false;
    timestamp_ = rand_u32();
    return true;
}

void Media::start(const Negotiated& terms) {
    terms_ = terms;
    jitter_.set_silence(terms.codec->silence);
    live_ = true;
}

void Media::close() {
    if (live_) {
        const JitterStats& s = jitter_.stats();
        trace_line(false, "RTP " + std::to_string(s.packets) + " packets, " +
                              std::to_string(s.lost) + " lost, " + std::to_string(s.reordered) +
                              " out of order, " + std::to_string(s.duplicates + s.late) +
                              " dropped as late or twice");
    }
    live_ = false;
    sink_ = nullptr;
    rtp_ = static_cast<struct rtp_sock*>(mem_deref(rtp_));
    telev_ = static_cast<struct telev*>(mem_deref(telev_));
    packet_ = static_cast<struct mbuf*>(mem_deref(packet_));
}

void Media::send(const uint8_t* payload, size_t n) {
    if (!live_ || !rtp_) return;
    if (n > kMaxPayloadBytes) n = kMaxPayloadBytes;
    // One buffer for the call, the header's room before the payload.
    packet_->pos = packet_->end = RTP_HEADER_SIZE;
    mbuf_write_mem(packet_, payload, n);
    packet_->pos = RTP_HEADER_SIZE;
    if (!traced_sent_) {
        trace_line(true,
                   std::string("RTP ") + terms_.codec->name + " to " + address_text(terms_.remote));
        traced_sent_ = true;
    }
    rtp_send(rtp_, &terms_.remote, false, marker_, terms_.codec->payload_type, timestamp_, packet_);
    marker_ = false;
    timestamp_ += uint32_t(n);
}

void Media::drain() { jitter_.drain(sink_ ? *sink_ : static_cast<FrameSink&>(g_no_sink)); }

bool Media::take_key(char* key) {
    if (key_count_ == 0) return false;
    *key = keys_[key_head_];
    key_head_ = (key_head_ + 1) % kMaxKeys;
    --key_count_;
    return true;
}

void Media::push_key(char key, const char* how) {
    if (hide_digits_ && key >= '0' && key <= '9')
        trace_line(false, std::string("key, a digit (") + how + ")");
    else
        trace_line(false, std::string("key ") + key + " (" + how + ")");
    if (key_count_ == kMaxKeys) return;
    keys_[(key_head_ + key_count_) % kMaxKeys] = key;
    ++key_count_;
}

void Media::received(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb) {
    if (!live_) return;
    if (!sa_cmp(src, &terms_.remote, SA_ADDR)) {
        if (!traced_foreign_)
            trace_line(false,
                       "RTP from " + address_text(*src) + ", not the caller's address: dropped");
        traced_foreign_ = true;
        return;
    }
    if (hdr->pt == terms_.codec->payload_type) return voice(src, hdr, mb);
    if (terms_.event_payload_type >= 0 && hdr->pt == terms_.event_payload_type) return event(mb);
    if (!traced_odd_)
        trace_line(false,
                   "RTP of payload type " + std::to_string(hdr->pt) + ", not agreed: dropped");
    traced_odd_ = true;
}

void Media::voice(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb) {
    if (!traced_voice_) {
        trace_line(false, std::string("RTP ") + terms_.codec->name + " from " + address_text(*src));
        traced_voice_ = true;
    }
    jitter_.put(hdr->seq, hdr->ts, hdr->ssrc, mbuf_buf(mb), mbuf_get_left(mb),
                sink_ ? *sink_ : static_cast<FrameSink&>(g_no_sink));
}

void Media::event(struct mbuf* mb) {
    int code;
    bool end;
    if (telev_recv(telev_, mb, &code, &end) != 0) return;
    // The key counts when it goes down; or when it comes up, if every
    // packet of its start was lost.
    bool was_down = key_down_;
    key_down_ = !end;
    if (end && was_down) return;
    int digit = telev_code2digit(code);
    if (digit > 0) push_key(char(digit), "telephone-event");
}

}  // namespace sip_line
