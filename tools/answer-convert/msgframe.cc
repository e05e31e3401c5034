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

std::uint16_t read_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void write_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xff);
}
}  // namespace

RmdHeader rockwell_adpcm4_header() {
    RmdHeader h{};
    std::memcpy(h.data(), kMagic, 4);
    std::memcpy(h.data() + kModemTypeOffset, kModemType, sizeof kModemType - 1);
    write_be16(h.data() + kCompressionOffset, kCompression);
    write_be16(h.data() + kSampleRateOffset, kSampleRate);
    h[kBitsOffset] = kBitsPerSample;
    return h;
}

bool parse_rmd_header(const std::uint8_t* data, std::size_t size, RmdInfo& info) {
    if (size < kRmdHeaderSize || std::memcmp(data, kMagic, 4) != 0) return false;
    const auto* type = reinterpret_cast<const char*>(data + kModemTypeOffset);
    info.modem_type.assign(type, strnlen(type, kModemTypeSize));
    info.compression = read_be16(data + kCompressionOffset);
    info.sample_rate = read_be16(data + kSampleRateOffset);
    info.bits_per_sample = data[kBitsOffset];
    return true;
}

bool is_message_format(const RmdInfo& info) {
    return info.modem_type == kModemType && info.compression == kCompression &&
           info.sample_rate == kSampleRate && info.bits_per_sample == kBitsPerSample;
}

std::size_t SampleReader::feed(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t written = 0;
    while (n > 0) {
        const framing::Undoubler::Result r = undoubler_.feed(in, n, out + written);
        written += r.written;
        if (r.event != framing::Undoubler::kNoEvent) ++stray_codes_;  // a modem code: no samples
        in += r.used;
        n -= r.used;
    }
    return written;
}

std::size_t SampleReader::finish(std::uint8_t* out) {
    ended_mid_pair_ = undoubler_.finish();
    if (!ended_mid_pair_) return 0;
    // The recorder stopped between the two bytes of a doubled 0x10.
    out[0] = framing::DLE;
    return 1;
}

std::vector<std::uint8_t> to_message(const std::vector<std::uint8_t>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    out.resize(framing::double_dle(samples.data(), samples.size(), out.data()));
    return out;
}

Samples from_message(const std::vector<std::uint8_t>& message) {
    Samples s;
    s.bytes.resize(message.size());
    SampleReader u;
    std::size_t n = u.feed(message.data(), message.size(), s.bytes.data());
    n += u.finish(s.bytes.data() + n);
    s.bytes.resize(n);
    s.stray_codes = u.stray_codes();
    s.ended_mid_pair = u.ended_mid_pair();
    return s;
}

std::vector<std::uint8_t> rmd_from_message(const std::vector<std::uint8_t>& message) {
    const RmdHeader h = rockwell_adpcm4_header();
    std::vector<std::uint8_t> rmd(kRmdHeaderSize + message.size());
    std::copy(h.begin(), h.end(), rmd.begin());
    SampleReader u;
    std::uint8_t* body = rmd.data() + kRmdHeaderSize;
    std::size_t n = u.feed(message.data(), message.size(), body);
    n += u.finish(body + n);
    rmd.resize(kRmdHeaderSize + n);
    return rmd;
}

bool message_from_rmd(const std::vector<std::uint8_t>& rmd, std::vector<std::uint8_t>& message,
                      std::string& why) {
    RmdInfo info;
    if (!parse_rmd_header(rmd.data(), rmd.size(), info)) {
        why = "no RMD header";
        return false;
    }
    if (!is_message_format(info)) {
        why = "RMD holds " + info.modem_type + " method " + std::to_string(info.compression) +
              " at " + std::to_string(info.sample_rate) + " Hz, not Rockwell 4 at 7200 Hz";
        return false;
    }
    message.resize((rmd.size() - kRmdHeaderSize) * 2);
    message.resize(framing::double_dle(rmd.data() + kRmdHeaderSize, rmd.size() - kRmdHeaderSize,
                                       message.data()));
    return true;
}

}  // namespace msgframe
