// The codecs the SIP line speaks: G.711 mu-law and A-law, which are the
// voice formats "ulaw" and "alaw" of a V.253 modem (modem/voice_format.h),
// so that a SIP call's message is a message like any other; and the
// telephone-event payload (RFC 4733) for the caller's keys.
//
// The one home of each codec's SDP name, static payload type, voice format
// and silence byte.
#pragma once

#include "modem/voice_format.h"

#include <cstdint>
#include <string_view>

namespace sip_line {

struct Codec {
    const char* name;          // the SDP encoding name: "PCMU", "PCMA"
    uint8_t payload_type;      // the static RTP payload type (RFC 3551)
    const char* voice_format;  // the message files' format: "ulaw", "alaw"
    uint8_t silence;           // the byte of a zero sample, to fill a lost packet
};

extern const Codec kCodecs[];
extern const size_t kCodecCount;

// The codec of that SDP name (any case), or nullptr.
const Codec* find_codec(std::string_view name);

// The voice format of a codec's message files.
const VoiceFormat& codec_voice_format(const Codec& codec);

// Samples (and bytes) a second, and in each packet we send.
constexpr unsigned kSampleRate = 8000;
constexpr unsigned kPacketMillis = 20;
constexpr unsigned kPacketBytes = kSampleRate / 1000 * kPacketMillis;

// The telephone-event payload type we offer; the caller's own is used when
// its offer names one.
constexpr uint8_t kTelephoneEventPayloadType = 101;

// One linear 16-bit sample in a codec's byte (G.711).
uint8_t encode_sample(const Codec& codec, int16_t sample);

}  // namespace sip_line
