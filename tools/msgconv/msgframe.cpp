/*
 * Converts recorded modem audio between two byte forms: a message stream, in which a 0x10 sample
 * byte is doubled, and an RMD image, a fixed header followed by the plain samples. Towards RMD,
 * the body runs through an Undoubler, which keeps half a pair between feed calls and needs one
 * finish at the end. The other way, the header must match the one format written here before the
 * body is doubled again.
 */
#include "msgframe.h"

#include <algorithm>
#include <cstring>

namespace msgframe {

namespace {
constexpr char kMagic[] = "RMD1";
constexpr std::size_t kModemTypeOffset = 4;
constexpr std::size_t kModemTypeSize = 16;
constexpr std::size_t kCompressionOffset = 20;
constexpr std::size_t kSampleRateOffset = 22;
constexpr std::size_t kBitsOffset = 24;

std::uint16_t readBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void writeBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xff);
}
}  // namespace

RmdHeader rockwellAdpcm4Header() {
    RmdHeader h{};
    std::memcpy(h.data(), kMagic, 4);
    // The terminator is left out; the zeroed array pads the field, and parseRmdHeader stops at
    // that padding.
    std::memcpy(h.data() + kModemTypeOffset, kModemType, sizeof kModemType - 1);
    writeBe16(h.data() + kCompressionOffset, kCompression);
    writeBe16(h.data() + kSampleRateOffset, kSampleRate);
    h[kBitsOffset] = kBitsPerSample;
    return h;
}

bool parseRmdHeader(const std::uint8_t* data, std::size_t size, RmdInfo& info) {
    // The size test comes first so that memcmp and the fixed offsets below stay inside the data.
    // On failure info is left untouched.
    if (size < kRmdHeaderSize || std::memcmp(data, kMagic, 4) != 0) return false;
    const auto* type = reinterpret_cast<const char*>(data + kModemTypeOffset);
    info.modemType.assign(type, strnlen(type, kModemTypeSize));
    info.compression = readBe16(data + kCompressionOffset);
    info.sampleRate = readBe16(data + kSampleRateOffset);
    info.bitsPerSample = data[kBitsOffset];
    return true;
}

bool isMessageFormat(const RmdInfo& info) {
    return info.modemType == kModemType && info.compression == kCompression &&
           info.sampleRate == kSampleRate && info.bitsPerSample == kBitsPerSample;
}

// The output can reach 2 * n bytes and must not overlap the input: 41 10 42 becomes 41 10 10 42.
std::size_t doubleDle(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::uint8_t* o = out;
    for (std::size_t i = 0; i < n; ++i) {
        *o++ = in[i];
        if (in[i] == kDle) *o++ = kDle;
    }
    return static_cast<std::size_t>(o - out);
}

// Writes at most one byte per input byte. pendingDle_ outlives the call: if one chunk ends in 10
// and the next starts with 10, the second call emits the single 10. A pair such as 10 03 yields
// nothing and adds one to strayCodes_.
std::size_t Undoubler::feed(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::uint8_t* o = out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = in[i];
        if (pendingDle_) {
            pendingDle_ = false;
            if (b == kDle)
                *o++ = kDle;
            else
                ++strayCodes_;  // a shielded modem code: no samples in it
        } else if (b == kDle) {
            pendingDle_ = true;
        } else {
            *o++ = b;
        }
    }
    return static_cast<std::size_t>(o - out);
}

std::size_t Undoubler::finish(std::uint8_t* out) {
    endedMidPair_ = pendingDle_;
    if (!pendingDle_) return 0;
    // The recorder stopped between the two bytes of a doubled 0x10.
    pendingDle_ = false;
    out[0] = kDle;
    return 1;
}

std::vector<std::uint8_t> toMessage(const std::vector<std::uint8_t>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    out.resize(doubleDle(samples.data(), samples.size(), out.data()));
    return out;
}

Samples fromMessage(const std::vector<std::uint8_t>& message) {
    Samples s;
    s.bytes.resize(message.size());
    Undoubler u;
    std::size_t n = u.feed(message.data(), message.size(), s.bytes.data());
    // The extra byte fits: a pending 0x10 used up an input byte without producing output, so n is
    // below message.size().
    n += u.finish(s.bytes.data() + n);
    s.bytes.resize(n);
    s.strayCodes = u.strayCodes();
    s.endedMidPair = u.endedMidPair();
    return s;
}

std::vector<std::uint8_t> rmdFromMessage(const std::vector<std::uint8_t>& message) {
    const RmdHeader h = rockwellAdpcm4Header();
    std::vector<std::uint8_t> rmd(kRmdHeaderSize + message.size());
    std::copy(h.begin(), h.end(), rmd.begin());
    Undoubler u;
    std::uint8_t* body = rmd.data() + kRmdHeaderSize;
    std::size_t n = u.feed(message.data(), message.size(), body);
    n += u.finish(body + n);
    rmd.resize(kRmdHeaderSize + n);
    return rmd;
}

bool messageFromRmd(const std::vector<std::uint8_t>& rmd, std::vector<std::uint8_t>& message,
                    std::string& why) {
    RmdInfo info;
    if (!parseRmdHeader(rmd.data(), rmd.size(), info)) {
        why = "no RMD header";
        return false;
    }
    if (!isMessageFormat(info)) {
        why = "RMD holds " + info.modemType + " method " + std::to_string(info.compression) +
              " at " + std::to_string(info.sampleRate) + " Hz, not Rockwell 4 at 7200 Hz";
        return false;
    }
    // Sized for the worst case, a body made up of 0x10 bytes, then cut to the length doubleDle
    // returns.
    message.resize((rmd.size() - kRmdHeaderSize) * 2);
    message.resize(
        doubleDle(rmd.data() + kRmdHeaderSize, rmd.size() - kRmdHeaderSize, message.data()));
    return true;
}

}  // namespace msgframe
