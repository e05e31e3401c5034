// Framing of message files: the answering machine's on-disk voice format.
//
// A message file holds the modem's voice data exactly as it travels over the
// serial line: 4-bit Rockwell ADPCM (AT#VBS=4), 7,200 samples per second, two
// samples per byte, no header. The only framing is DLE shielding: every data
// byte 0x10 (DLE) is stored as the pair 0x10 0x10, every other byte as itself
// (modem/framing.h).
// The recorder writes the received stream as it comes, so a file can also end
// anywhere, even between the two bytes of a pair.
//
// Odd input is read by the lone-DLE rule of framing.h, as answer plays it: a
// DLE without its second DLE (at the very end of a recording cut inside a
// pair, or anywhere in a file that is not what it claims) is the sample byte
// 0x10, and the byte after it a sample of its own. So what is converted is
// what the caller would hear.
//
// RMD files (what the pvftools' rmdtopvf reads and pvftormd writes) carry the
// same sample bytes, undoubled, after a 32-byte header:
//   0..3   "RMD1"
//   4..19  modem type, NUL padded ("Rockwell")
//   20..21 compression method, big endian (4)
//   22..23 sample rate, big endian (7200)
//   24     bits per sample (4)
//   25..31 zero
#pragma once

#include "modem/framing.h"
#include "modem/voice_format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace msgframe {

inline constexpr std::size_t kRmdHeaderSize = 32;
inline constexpr char kModemType[] = "Rockwell";
inline constexpr std::uint16_t kCompression = 4;
// The message file's samples, as the Rockwell row of the formats' table has them.
inline constexpr std::uint16_t kSampleRate = kRockwellVoiceFormat.sample_rate;
inline constexpr std::uint8_t kBitsPerSample = kRockwellVoiceFormat.bits_per_sample;

using RmdHeader = std::array<std::uint8_t, kRmdHeaderSize>;

// The header pvftormd writes for "Rockwell 4" at 7,200 samples per second.
RmdHeader rockwell_adpcm4_header();

struct RmdInfo {
    std::string modem_type;
    std::uint16_t compression = 0;
    std::uint16_t sample_rate = 0;
    std::uint8_t bits_per_sample = 0;
};

// Reads the fields of an RMD header. Returns false if fewer than 32 bytes are
// given or they do not start with "RMD1".
bool parse_rmd_header(const std::uint8_t* data, std::size_t size, RmdInfo& info);

// True for the one sample format a message file can hold.
bool is_message_format(const RmdInfo& info);

// Reads the sample bytes of a message file fed in chunks of any size (a pair
// split across two chunks is joined), by the lone-DLE rule. Each call writes
// at most n + 1 bytes to `out`: a lone DLE held back from the chunk before
// comes out with the byte after it.
class SampleReader {
public:
    std::size_t feed(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
    // End of the file: writes the data byte of a DLE cut at the very end, if
    // any (at most 1 byte).
    std::size_t finish(std::uint8_t* out);

    // DLEs without their second DLE inside the file (not the one a cut
    // recording ends with): the file is not one our recorder wrote.
    std::uint64_t lone_dles() const {
        return reader_.lone_dles() - (reader_.ended_mid_pair() ? 1 : 0);
    }
    // True after finish() if the file ended between the bytes of a pair.
    bool ended_mid_pair() const { return reader_.ended_mid_pair(); }

private:
    framing::MessageReader reader_;
};

}  // namespace msgframe
