// The Rockwell format through the pvftools:
//
//   to-msg  sox resamples IN to 7,200 Hz mono 16-bit raw, lintopvf wraps it
//           as PVF, pvftormd codes it as Rockwell 4-bit ADPCM; we strip the
//           RMD header and double the DLEs.
//   to-wav  we undouble IN behind an RMD header, rmdtopvf decodes it,
//           pvftolin gives 16-bit samples and we write them as a 7,200 Hz
//           16-bit mono WAV.
//
// The pvftools' own WAV front ends are not used: wavtopvf appends one spurious
// sample to every file (so each to-msg/to-wav cycle would grow the message by
// a byte) and pvftowav -16 writes a data chunk length that is half the real
// one. Raw 16-bit samples through lintopvf/pvftolin have neither problem.
//
// rmdtopvf puts back the silence a modem with silence deletion (AT#VSD=1)
// left out: an even-placed 16-bit word 0xC11C (bytes 1C C1) and the word
// after it stand for a stretch of silence (half the little-endian count, in
// samples, up to 4.5 s). The WAV is then longer than the message's bytes at
// 3,600 a second, and it is the WAV's length that a listener hears.
#include <sys/stat.h>

#include <array>
#include <cstring>

#include "codecs.h"
#include "convert_io.h"
#include "msgframe.h"
#include "subprocess.h"

namespace answer_convert {

namespace {

constexpr Tool kLinToPvf{"lintopvf", "mgetty-pvftools"};
constexpr Tool kPvfToRmd{"pvftormd", "mgetty-pvftools"};
constexpr Tool kRmdToPvf{"rmdtopvf", "mgetty-pvftools"};
constexpr Tool kPvfToLin{"pvftolin", "mgetty-pvftools"};

// WAV output: the message's own rate, so no resampling happens on the way out
// and converting the WAV back gives the same message.
constexpr std::uint32_t kWavRate = msgframe::kSampleRate;
constexpr std::uint16_t kWavBits = 16;
constexpr std::size_t kWavHeaderSize = 44;
constexpr std::size_t kChunk = 64 * 1024;

void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t data_bytes) {
    std::array<std::uint8_t, kWavHeaderSize> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_le32(&h[4], 36 + data_bytes);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put_le32(&h[16], 16);  // fmt chunk size
    put_le16(&h[20], 1);   // PCM
    put_le16(&h[22], 1);   // mono
    put_le32(&h[24], kWavRate);
    put_le32(&h[28], kWavRate * (kWavBits / 8));
    put_le16(&h[32], kWavBits / 8);
    put_le16(&h[34], kWavBits);
    std::memcpy(&h[36], "data", 4);
    put_le32(&h[40], data_bytes);
    return h;
}

}  // namespace

void rockwell_to_msg(const std::string& in, const std::string& out) {
    const std::string sox = require(kSox);
    const std::string lintopvf = require(kLinToPvf);
    const std::string pvftormd = require(kPvfToRmd);
    open_input(in, true);
    OutputFile output(out);
    WorkDir work;

    run(kSox, sox, {"--info", "-V1", sox_file_arg(in)}, work, in, "not a sound file");
    // -R: sox dithers when it reduces the sample size; a fixed random start keeps the
    // same input giving the same message.
    run(kSox, sox,
        {"-R", "-V1", sox_file_arg(in), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-c",
         "1", "-r", std::to_string(msgframe::kSampleRate), work.file("in.raw")},
        work, in, "sox could not convert it");
    run(kLinToPvf, lintopvf,
        {"-W", "-S", "-I", "-s", std::to_string(msgframe::kSampleRate), work.file("in.raw"),
         work.file("in.pvf")},
        work, in, "cannot prepare the samples");
    run(kPvfToRmd, pvftormd, {"Rockwell", "4", work.file("in.pvf"), work.file("in.rmd")}, work, in,
        "cannot code the samples");
    check_stop();

    const std::string rmd_name = work.file("in.rmd");
    Fd rmd = open_input(rmd_name);
    std::array<std::uint8_t, msgframe::kRmdHeaderSize> header;
    msgframe::RmdInfo info;
    if (read_full(rmd.get(), header.data(), header.size(), rmd_name) != header.size() ||
        !msgframe::parse_rmd_header(header.data(), header.size(), info) ||
        !msgframe::is_message_format(info))
        throw Error(in, "pvftormd wrote an unexpected RMD header (is mgetty-pvftools too old?)");
    double_into(rmd, rmd_name, output);
    check_stop();
    output.commit();
}

void rockwell_to_wav(const std::string& in, const std::string& out) {
    const std::string rmdtopvf = require(kRmdToPvf);
    const std::string pvftolin = require(kPvfToLin);
    Fd msg = open_input(in);
    OutputFile output(out);
    WorkDir work;

    const msgframe::RmdHeader header = msgframe::rockwell_adpcm4_header();
    const std::uint64_t lone =
        undouble_message(in, msg, work.file("in.rmd"), header.data(), header.size());
    run(kRmdToPvf, rmdtopvf, {work.file("in.rmd"), work.file("out.pvf")}, work, in,
        "cannot decode the samples");
    run(kPvfToLin, pvftolin, {"-W", "-S", "-I", work.file("out.pvf"), work.file("out.raw")}, work,
        in, "cannot decode the samples");
    check_stop();

    const std::string raw_name = work.file("out.raw");
    Fd raw = open_input(raw_name);
    struct stat st;
    if (fstat(raw.get(), &st) != 0) throw Error(raw_name, "cannot read: " + errno_text());
    const auto data_bytes = static_cast<std::uint64_t>(st.st_size);
    if (data_bytes > 0xffffffffULL - kWavHeaderSize)
        throw Error(in, "message too long for a WAV file");
    const auto wav = wav_header(static_cast<std::uint32_t>(data_bytes));
    output.write(wav.data(), wav.size());
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t copied = 0;
    for (;;) {
        const std::size_t n = read_full(raw.get(), buf.data(), buf.size(), raw_name);
        if (n == 0) break;
        output.write(buf.data(), n);
        copied += n;
    }
    if (copied != data_bytes) throw Error(raw_name, "changed while being read");
    check_stop();
    output.commit();
    warn_lone_dles(in, lone);
}

}  // namespace answer_convert
