#include "sip/offer.h"

#include <cstdio>
#include <cstring>

namespace sip_line {
namespace {

constexpr char kTelephoneEvent[] = "telephone-event";

struct Session {
    struct sdp_session* sdp = nullptr;
    struct sdp_media* audio = nullptr;
    ~Session() { mem_deref(sdp); }
};

// A session of ours offering the given codecs (and telephone-event), with the
// caller's offer read into it. Returns the library's error, 0 on success.
int read_into(Session* s, struct mbuf* body, const Codec* const* codecs, size_t n,
              const struct sa& local) {
    int err = sdp_session_alloc(&s->sdp, &local);
    if (!err)
        err = sdp_media_add(&s->audio, s->sdp, sdp_media_audio, sa_port(&local), sdp_proto_rtpavp);
    for (size_t i = 0; !err && i < n; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "%u", codecs[i]->payload_type);
        err = sdp_format_add(nullptr, s->audio, false, id, codecs[i]->name, kSampleRate, 1, nullptr,
                             nullptr, nullptr, false, nullptr);
    }
    if (!err) {
        char id[8];
        std::snprintf(id, sizeof id, "%u", kTelephoneEventPayloadType);
        err = sdp_format_add(nullptr, s->audio, false, id, kTelephoneEvent, kSampleRate, 1, nullptr,
                             nullptr, nullptr, false, "0-15");
    }
    if (!err) err = sdp_media_set_lattr(s->audio, true, sdp_attr_ptime, "%u", kPacketMillis);
    if (err) return err;
    size_t pos = body->pos;
    err = sdp_decode(s->sdp, body, true);
    body->pos = pos;
    return err;
}

// The caller's format of a codec of ours, or nullptr: a static payload type
// may come without its name (no rtpmap line).
const struct sdp_format* remote_format(struct sdp_media* audio, const Codec& codec) {
    for (struct le* le = list_head(sdp_media_format_lst(audio, false)); le; le = le->next) {
        const auto* f = static_cast<const struct sdp_format*>(le->data);
        if (!f->sup) continue;
        if (f->name ? str_casecmp(f->name, codec.name) == 0 : f->pt == codec.payload_type) return f;
    }
    return nullptr;
}

}  // namespace

std::string read_offer(struct mbuf* body, const Account& account, const struct sa& local,
                       Negotiated* out, struct mbuf** answer) {
    *answer = nullptr;
    if (!body || mbuf_get_left(body) == 0) return "no SDP offer in the INVITE";
    Session probe;
    int err = read_into(&probe, body, account.codecs.data(), account.codecs.size(), local);
    if (err) return std::string("an SDP offer that cannot be read (") + std::strerror(err) + ")";
    if (sdp_media_rport(probe.audio) == 0 || sdp_media_disabled(probe.audio))
        return "no RTP/AVP audio stream in the offer";
    const Codec* chosen = nullptr;
    for (const Codec* c : account.codecs)
        if (!chosen && remote_format(probe.audio, *c)) chosen = c;
    if (!chosen)
        return "the offer names none of our codecs (" + std::string(account.codecs[0]->name) +
               (account.codecs.size() > 1 ? ", " + std::string(account.codecs[1]->name) : "") + ")";
    const struct sa* remote = sdp_media_raddr(probe.audio);
    if (!sa_isset(remote, SA_ALL)) return "no address for the caller's voice in the offer";

    // The answer: the chosen codec alone.
    Session final;
    err = read_into(&final, body, &chosen, 1, local);
    if (!err) err = sdp_encode(answer, final.sdp, false);
    if (err) return std::string("no SDP answer could be made (") + std::strerror(err) + ")";
    out->codec = chosen;
    const struct sdp_format* events = sdp_media_rformat(final.audio, kTelephoneEvent);
    out->event_payload_type = events ? events->pt : -1;
    sa_cpy(&out->remote, remote);
    return "";
}

}  // namespace sip_line
