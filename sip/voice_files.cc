#include "sip/voice_files.h"

#include <iostream>

namespace sip_line {

bool VoiceReader::open(const char* path) {
    path_ = path;
    ended_ = has_spare_ = false;
    reader_ = framing::MessageReader();
    in_ = &own_;
    if (own_.open(path)) return true;
    std::cout << "Cannot play " << path << ": " << own_.reason() << std::endl;
    ended_ = true;
    return false;
}

void VoiceReader::open(platform::InFile* in, const char* path) {
    path_ = path;
    ended_ = has_spare_ = false;
    reader_ = framing::MessageReader();
    in_ = in;
}

size_t VoiceReader::read(uint8_t* out, size_t max) {
    size_t n = 0;
    if (has_spare_ && n < max) {
        out[n++] = spare_;
        has_spare_ = false;
    }
    uint8_t data[2];
    while (n < max && !ended_) {
        int b = in_->get();
        size_t got = b < 0 ? reader_.finish(data) : reader_.put(uint8_t(b), data);
        if (b < 0) {
            ended_ = true;
            if (in_->failed())
                std::cout << "Cannot read " << path_ << ": " << in_->reason() << std::endl;
            in_->close();
        }
        for (size_t i = 0; i < got; ++i) {
            if (n < max) {
                out[n++] = data[i];
            } else {
                spare_ = data[i];
                has_spare_ = true;
            }
        }
    }
    return n;
}

bool VoiceWriter::create(const char* path) {
    path_ = path;
    bytes_ = 0;
    limit_ = 0;
    failed_ = false;
    made_ = out_.create(path);
    if (!made_) std::cout << "Cannot record into " << path << ": " << out_.reason() << std::endl;
    return made_;
}

void VoiceWriter::report() {
    failed_ = true;
    std::cout << "Cannot write " << path_ << ": " << out_.reason() << " (" << out_.written()
              << " bytes kept)" << std::endl;
}

void VoiceWriter::write(const uint8_t* data, size_t n) {
    if (limit_ && bytes_ + n > limit_) n = size_t(limit_ - bytes_);
    bytes_ += n;
    if (!made_ || failed_) return;
    for (size_t i = 0; i < n && !failed_; ++i) {
        if (!out_.put(data[i]) || (data[i] == framing::DLE && !out_.put(data[i]))) report();
    }
    out_.idle();
}

bool VoiceWriter::close(platform::InFile* replay) {
    if (made_ && out_.is_open() && !out_.close(replay) && !failed_) report();
    return whole();
}

}  // namespace sip_line
