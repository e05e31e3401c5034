// The 8,000 Hz formats of the V.253 commands, all raw data sox reads and
// writes: a message is undoubled into a raw file for sox, and sox's raw
// output is doubled into a message. The names, rates and bytes a second are
// modem/voice_format.h's; only how sox spells each format lives here.
//
// What was checked against references, and what only a modem can settle:
//   ima  sox's raw IMA ADPCM ("-t ima") takes the first sample of a byte
//        from its high nibble, as Dialogic's VOX files do; Microsoft's WAV
//        IMA ADPCM takes the low nibble first. The modem references at hand
//        do not say which a modem sends.
//   s16  little-endian, the order of WAV files and of the PC the modem talks
//        to; the references at hand do not state it (and one, Intel's
//        MD566X, calls its 16-bit linear format unsigned).
#include <cstring>

#include "codecs.h"
#include "convert_io.h"
#include "subprocess.h"

namespace answer_convert {

namespace {

struct SoxFormat {
    const char* name;
    std::vector<std::string> args;  // sox's format options before the rate and channels
};

const SoxFormat kSoxFormats[] = {
    {"ulaw", {"-t", "raw", "-e", "u-law", "-b", "8"}},
    {"alaw", {"-t", "raw", "-e", "a-law", "-b", "8"}},
    {"u8", {"-t", "raw", "-e", "unsigned-integer", "-b", "8"}},
    {"s8", {"-t", "raw", "-e", "signed-integer", "-b", "8"}},
    {"ima", {"-t", "ima"}},
    {"s16", {"-t", "raw", "-e", "signed-integer", "-b", "16", "-L"}},
};

// sox's options for raw data in `format`.
std::vector<std::string> raw_args(const VoiceFormat& format) {
    for (const SoxFormat& f : kSoxFormats)
        if (std::strcmp(f.name, format.name) == 0) {
            std::vector<std::string> args = f.args;
            args.insert(args.end(), {"-c", "1", "-r", std::to_string(format.sample_rate)});
            return args;
        }
    throw Error(format.name, "no way to convert this format is known");
}

}  // namespace

void sox_to_msg(const VoiceFormat& format, const std::string& in, const std::string& out) {
    const std::string sox = require(kSox);
    const std::vector<std::string> raw = raw_args(format);
    open_input(in, true);
    OutputFile output(out);
    WorkDir work;

    run(kSox, sox, {"--info", "-V1", sox_file_arg(in)}, work, in, "not a sound file");
    // -R: a fixed random start for sox's dither keeps the same input giving the same message.
    std::vector<std::string> args{"-R", "-V1", sox_file_arg(in)};
    args.insert(args.end(), raw.begin(), raw.end());
    args.push_back(work.file("out.raw"));
    run(kSox, sox, args, work, in, "sox could not convert it");
    check_stop();

    const std::string raw_name = work.file("out.raw");
    Fd samples = open_input(raw_name);
    double_into(samples, raw_name, output);
    check_stop();
    output.commit();
}

void sox_to_wav(const VoiceFormat& format, const std::string& in, const std::string& out) {
    const std::string sox = require(kSox);
    const std::vector<std::string> raw = raw_args(format);
    Fd msg = open_input(in);
    OutputFile output(out);
    WorkDir work;

    const std::uint64_t lone = undouble_message(in, msg, work.file("in.raw"));
    std::vector<std::string> args{"-V1"};
    args.insert(args.end(), raw.begin(), raw.end());
    args.insert(args.end(), {work.file("in.raw"), "-t", "wav", "-e", "signed-integer", "-b", "16",
                             work.file("out.wav")});
    run(kSox, sox, args, work, in, "cannot decode the samples");
    check_stop();
    output.write_file(work.file("out.wav"));
    check_stop();
    output.commit();
    warn_lone_dles(in, lone);
}

}  // namespace answer_convert
