#include "answering/sip_phone_line.h"

#include "messages/recording_end.h"
#include "modem/events.h"
#include "modem/silence.h"
#include "modem/silence_meter.h"
#include "sip/sip_line.h"

#include <cstring>
#include <iostream>

namespace {

// The caller's BYE among the keys: no key's code, nor a modem event's.
constexpr char kBye = 'Y';

// How long a caller who is not answered may ring: as long as a proxy lets
// an INVITE ring (RFC 3261's timer C, over 3 minutes), then 480.
constexpr int kRingsIgnored = 30;

constexpr int64_t kSilenceTicks = int64_t(kSilenceSeconds) * 1000 / sip_line::kPacketMillis;

// The caller as the screening lists see one.
CallerId caller_id(const sip_line::CallerInfo& from) {
    CallerId id;
    std::strncat(id.number, from.number.c_str(), sizeof id.number - 1);
    std::strncat(id.name, from.name.c_str(), sizeof id.name - 1);
    return id;
}

// The caller's keys as a playback hears them (messages.h, Listen).
class ListenWatch : public sip_line::Watch {
public:
    ListenWatch(sip_line::Line& line, Listen& listen) : line_(line), listen_(listen) {}
    bool tick() override {
        char key;
        while (line_.take_key(&key)) listen_.heard.push(key);
        listen_.sort(CodeEntry::Clock::now());
        return listen_.ends_playback();
    }

private:
    sip_line::Line& line_;
    Listen& listen_;
};

// A wait for the caller's next key.
class KeyWatch : public sip_line::Watch {
public:
    KeyWatch(sip_line::Line& line, KeyQueue& keys) : line_(line), keys_(keys) {}
    bool tick() override {
        char key;
        bool any = false;
        while (line_.take_key(&key)) {
            keys_.push(key);
            any = true;
        }
        return any;
    }

private:
    sip_line::Line& line_;
    KeyQueue& keys_;
};

// The recording's ends beyond the caller's leaving and the limit: a key,
// the remote code's try, and silence.
class RecordWatch : public sip_line::Watch {
public:
    RecordWatch(sip_line::Line& line, CodeEntry* code, const VoiceFormat& format)
        : line_(line), entry_(code), meter_(format) {}
    bool tick() override;
    void voice(const uint8_t* data, size_t n) override {
        quiet_ticks_ = 0;
        for (size_t i = 0; i < n; ++i)
            if (meter_.put(data[i], place_++)) silent_ = true;
    }
    RecordEnd end = RecordEnd::key;
    signed char stop = kStopKeyPending;

private:
    sip_line::Line& line_;
    CodeInRecording entry_;
    SilenceMeter meter_;
    long place_ = 0;
    int64_t quiet_ticks_ = 0;  // ticks since voice last came
    bool silent_ = false;
};

bool RecordWatch::tick() {
    char key;
    while (line_.take_key(&key)) {
        bool done = false;
        if (entry_.event(static_cast<signed char>(key), &end, &stop, &done)) {
            if (done) return true;
            continue;
        }
        end = RecordEnd::event;
        stop = static_cast<signed char>(key);
        std::cout << "Stopped recording because we got a: " << int(stop) << std::endl;
        return true;
    }
    if (entry_.idle(&end, &stop)) return true;
    // A caller who sends no voice at all is silent too.
    if (silent_ || ++quiet_ticks_ >= kSilenceTicks) {
        stop = static_cast<signed char>(silence_heard(meter_, &end));
        return true;
    }
    return false;
}

}  // namespace

SipPhoneLine::SipPhoneLine(const Options& options) : options_(options) {}
SipPhoneLine::~SipPhoneLine() = default;

bool SipPhoneLine::set_up(RunReport* report, CallEnd* failed) {
    report->line = "sip";
    *failed = CallEnd::line_failed;
    sip_line::Account account;
    if (!sip_line::read_account(options_.sip_account.c_str(), &account)) return false;
    // Until a call's answer settles it: the format of the codec offered first.
    report->format = sip_line::codec_voice_format(*account.codecs.front()).name;
    line_.reset(new sip_line::Line(account));
    if (!options_.remote_code_file.empty()) line_->hide_digits();
    return line_->start();
}

const CallerId* SipPhoneLine::wait_for_call(Screened* screened, int* rings) {
    sip_line::CallerInfo from;
    line_->wait_for_call(&from);
    caller_ = caller_id(from);
    *rings = 0;
    *screened = Screened{};
    if (!options_.block_file.empty() || !options_.allow_file.empty())
        *screened = screen_caller(
            options_.allow_file.empty() ? nullptr : options_.allow_file.c_str(),
            options_.block_file.empty() ? nullptr : options_.block_file.c_str(), caller_);
    return &caller_;
}

bool SipPhoneLine::ring(const Screened& screened, int* rings) {
    if (screened.verdict == Verdict::allowed) return true;
    *rings = options_.rings;
    return line_->ring(options_.rings);
}

bool SipPhoneLine::pick_up() { return line_->answer(); }

void SipPhoneLine::let_ring_out() {
    std::cout << "Not answering; waiting until the caller gives up" << std::endl;
    line_->ring(kRingsIgnored);
}

CallEnd SipPhoneLine::hang_up(CallEnd usual) {
    line_->hang_up();
    return usual;
}

const VoiceFormat& SipPhoneLine::format() const { return line_->voice_format(); }

void SipPhoneLine::play(const char* file) {
    line_->play(file, false);
    drop_keys();
}

void SipPhoneLine::drop_keys() {
    char key;
    while (line_->take_key(&key)) {}
}

void SipPhoneLine::play(const char* file, Listen* listen) {
    ListenWatch watch(*line_, *listen);
    sip_line::PlayEnd end = line_->play(file, false, &watch);
    watch.tick();  // what came with the last packet
    if (end == sip_line::PlayEnd::watched) listen->cut = true;
    if (end == sip_line::PlayEnd::caller_gone) listen->keys.push(kBye);
}

void SipPhoneLine::replay(const char* name, platform::InFile* in) {
    line_->play(in, name);
    drop_keys();
}

void SipPhoneLine::play_not_recorded(const char* name) {
    std::cout << "Cannot play " << name << ": not recorded in this call" << std::endl;
}

bool SipPhoneLine::await_key(KeyQueue* keys, long millis) {
    if (!keys->empty()) return true;
    KeyWatch watch(*line_, *keys);
    if (line_->pause(millis, &watch) == sip_line::PlayEnd::caller_gone) keys->push(kBye);
    return !keys->empty();
}

int SipPhoneLine::record(const char* file, long max_seconds, RecordEnd* end, MessageKept* kept,
                         platform::InFile* replay, CodeEntry* code) {
    line_->tone(sip_line::kToneHz, sip_line::kToneMillis);
    const VoiceFormat& voice = format();
    uint64_t max_bytes = uint64_t(max_seconds) * voice.bytes_per_second;
    RecordWatch watch(*line_, code, voice);
    sip_line::RecordResult live, r;
    try {
        r = line_->record(file, max_bytes, &live, &watch, replay);
    } catch (...) {
        // A stop: the file is closed on the way out, what came kept.
        *kept = live.made ? MessageKept::whole : MessageKept::nothing;
        throw;
    }
    *kept = !r.made ? MessageKept::nothing : r.whole ? MessageKept::whole : MessageKept::cut;
    switch (r.end) {
        case sip_line::RecordEnd::watched: *end = watch.end; return watch.stop;
        case sip_line::RecordEnd::key: *end = RecordEnd::event; return r.key;
        case sip_line::RecordEnd::caller_gone: *end = RecordEnd::hung_up; break;
        case sip_line::RecordEnd::limit: *end = RecordEnd::length_limit; break;
    }
    return kStopKeyPending;
}

const char* SipPhoneLine::past_playing() const {
    return line_->caller_gone() ? "The caller has hung up: no second greeting, no replay" : nullptr;
}

// The silence that ended a recording is told in the modem's words
// (silence_heard gives the modem's silence events).
const char* SipPhoneLine::caller_gone(int code) const {
    return code == kBye ? "BYE" : ::caller_gone(code, CommandSet::rockwell);
}

bool SipPhoneLine::hung_up(int code) const { return code == kBye; }
