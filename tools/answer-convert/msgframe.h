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
// How odd input is read (undoubling):
//   * A lone DLE at the very end is a data byte 0x10 whose second half was
//     never written (the recorder stopped between the two bytes of a pair,
//     e.g. on a full disk). It is kept as the sample byte 0x10.
//   * DLE followed by any byte other than DLE is one of the modem's shielded
//     codes (<DLE><ETX> end of data, <DLE>digit for a DTMF tone, ...). Our
//     recorder never writes those, and the modem treats them as commands, not
//     samples, in both directions. Such a pair carries no samples: both bytes
//     are dropped and counted in stray_codes() so callers can warn.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace msgframe {

inline constexpr std::size_t kRmdHeaderSize = 32;
inline constexpr char kModemType[] = "Rockwell";
inline constexpr std::uint16_t kCompression = 4;
inline constexpr std::uint16_t kSampleRate = 7200;
inline constexpr std::uint8_t kBitsPerSample = 4;
inline constexpr unsigned kSamplesPerByte = 2;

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
// split across two chunks is joined), with the converter's reading of odd
// files: a modem code in the file holds no samples and is dropped (and
// counted), a DLE cut at the very end is the sample byte 0x10. Each call
// writes at most n bytes to `out`.
class SampleReader {
public:
    std::size_t feed(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
    // End of the file: writes the kept lone DLE, if any (at most 1 byte).
    std::size_t finish(std::uint8_t* out);

    // Shielded codes (DLE + non-DLE) dropped so far.
    std::uint64_t stray_codes() const { return stray_codes_; }
    // True after finish() if the file ended between the bytes of a pair.
    bool ended_mid_pair() const { return ended_mid_pair_; }

private:
    framing::Undoubler undoubler_;
    bool ended_mid_pair_ = false;
    std::uint64_t stray_codes_ = 0;
};

// Whole-buffer forms of the above.
struct Samples {
    std::vector<std::uint8_t> bytes;  // undoubled ADPCM bytes
    std::uint64_t stray_codes = 0;
    bool ended_mid_pair = false;
};
std::vector<std::uint8_t> to_message(const std::vector<std::uint8_t>& samples);
Samples from_message(const std::vector<std::uint8_t>& message);

// Message file -> RMD file contents (header + undoubled samples).
std::vector<std::uint8_t> rmd_from_message(const std::vector<std::uint8_t>& message);

// RMD file contents -> message file. Fails (returns false, sets `why`) unless
// the header announces Rockwell 4-bit ADPCM at 7,200 samples per second.
bool message_from_rmd(const std::vector<std::uint8_t>& rmd, std::vector<std::uint8_t>& message,
                      std::string& why);

}  // namespace msgframe
