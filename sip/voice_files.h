// Message files for the SIP line: a greeting read in packets of voice, and
// the caller's voice written as a message.
//
// A message file is the voice data in line form, every data byte 0x10
// stored twice (modem/framing.h), exactly as a V.253 modem's ulaw or alaw
// recording is; so the converter, answerd and messages by phone take a SIP
// call's message as they take a modem's. The greeting is read by the
// lone-DLE rule, as every message file is.
//
// Failure contract: a file that cannot be opened or read is reported in one
// console line ("Cannot play ...") and ends there; a message that cannot be
// made or written is reported once ("Cannot record into ...", "Cannot write
// ... (N bytes kept)") and the call goes on, what reached the file kept.
#pragma once

#include "modem/framing.h"
#include "platform/file.h"
#include "sip/jitter_buffer.h"

#include <cstdint>
#include <string>

namespace sip_line {

class VoiceReader {
public:
    // False (after its console line) when the file cannot be opened.
    bool open(const char* path);
    // The file already open in *in (a recording's own, VoiceWriter::close),
    // under the name path; *in is read to its end and closed.
    void open(platform::InFile* in, const char* path);
    // The next packet's bytes (up to max, fewer at the end); 0 at the end.
    size_t read(uint8_t* out, size_t max);

private:
    std::string path_;
    platform::InFile own_;
    platform::InFile* in_ = &own_;
    framing::MessageReader reader_;
    uint8_t spare_ = 0;
    bool has_spare_ = false;
    bool ended_ = false;
};

class VoiceWriter : public FrameSink {
public:
    // False (after its console line) when the file cannot be made.
    bool create(const char* path);
    void write(const uint8_t* data, size_t n) override;
    // Flushed and closed; false when a write failed, now or before. With
    // replay given, the file stays open in it, for its playback: whatever
    // comes to stand at its name later is not this recording.
    bool close(platform::InFile* replay = nullptr);
    // Voice beyond this many bytes is not written (0: no limit).
    void set_limit(uint64_t bytes) { limit_ = bytes; }
    // Voice bytes taken (before doubling, at most the limit), and whether
    // all reached the file.
    uint64_t bytes() const { return bytes_; }
    bool whole() const { return made_ && !failed_; }
    bool made() const { return made_; }

private:
    void report();
    std::string path_;
    platform::OutFile out_;
    bool made_ = false, failed_ = false;
    uint64_t bytes_ = 0;
    uint64_t limit_ = 0;
};

}  // namespace sip_line
