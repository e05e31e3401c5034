#include "msgframe.h"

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
    for (std::size_t i = 0; i < n; ++i) written += reader_.put(in[i], out + written);
    return written;
}

std::size_t SampleReader::finish(std::uint8_t* out) { return reader_.finish(out); }

}  // namespace msgframe
