#include "sip/sip_line.h"

#include "sip/call.h"
#include "sip/endpoint.h"
#include "sip/event_loop.h"
#include "sip/media.h"
#include "sip/pacer.h"
#include "sip/registration.h"
#include "sip/voice_files.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

namespace sip_line {

// The program's own descriptor that the line's waits watch, and its handler.
struct Watched {
    int fd = -1;
    void (*on_readable)(void*) = nullptr;
    void* arg = nullptr;
};

struct Line::Parts {
    explicit Parts(const Account& a) : account(a) {}
    Account account;
    EventLoop loop;
    Endpoint endpoint{loop};
    Registration registration;
    Media media{account};
    Call call{endpoint, account, media};
    Pacer pacer;
    Watched watched;

    bool answered() const { return call.state() == Call::State::answered; }
    // One tick of the answered call: frame sent, what came meanwhile
    // handled. False once the call is over.
    bool tick(const uint8_t* frame) {
        pacer.wait();
        media.send(frame, kPacketBytes);
        loop.poll();
        return answered();
    }
    uint8_t silence() const {
        const Codec* c = call.terms().codec;
        return c ? c->silence : 0xFF;
    }
    // A message file's voice, a packet a tick, to its end or the first of
    // what ends a playback.
    PlayEnd send(VoiceReader& reader, bool stop_on_key, Watch* watch);
};

namespace {

void on_invite(const struct sip_msg* msg, void* arg) { static_cast<Call*>(arg)->invite(msg); }

void on_watched(int, void* arg) {
    auto* watched = static_cast<Watched*>(arg);
    watched->on_readable(watched->arg);
    EventLoop::wake();
}

constexpr int64_t kForever = std::numeric_limits<int64_t>::max() / 2;

// The media's sink for as long as a recording runs, whatever ends it.
class SinkInUse {
public:
    SinkInUse(Media& media, FrameSink* sink) : media_(media) { media_.set_sink(sink); }
    ~SinkInUse() { media_.set_sink(nullptr); }
    SinkInUse(const SinkInUse&) = delete;
    SinkInUse& operator=(const SinkInUse&) = delete;

private:
    Media& media_;
};

// The recording's file, and the watch that hears the same voice.
class Tee : public FrameSink {
public:
    Tee(VoiceWriter& writer, Watch* watch) : writer_(writer), watch_(watch) {}
    void write(const uint8_t* data, size_t n) override {
        writer_.write(data, n);
        if (watch_) watch_->voice(data, n);
    }

private:
    VoiceWriter& writer_;
    Watch* watch_;
};

}  // namespace

Line::Line(const Account& account) : p_(new Parts(account)) {}
Line::~Line() { unwatch(); }

bool Line::start() {
    if (!p_->loop.ok()) return false;
    if (!p_->endpoint.open(p_->account, on_invite, &p_->call)) return false;
    std::cout << "Listening for SIP calls on " << p_->endpoint.local_text() << std::endl;
    return p_->registration.start(p_->endpoint, p_->account);
}

std::string Line::local_address() const { return p_->endpoint.local_text(); }

bool Line::wait_for_call(CallerInfo* caller, int64_t max_millis,
                         const std::function<bool()>& given_up) {
    bool rang = p_->call.state() == Call::State::ringing;
    if (!rang) {
        p_->call.wait();
        std::cout << "waiting for a call..." << std::endl;
    }
    rang = rang ||
           p_->loop.run_until(
               [&] { return p_->call.state() == Call::State::ringing || (given_up && given_up()); },
               now_ms() + (max_millis < 0 ? kForever : max_millis));
    rang = rang && p_->call.state() == Call::State::ringing;
    if (!rang) {
        p_->call.stop_waiting();
        return false;
    }
    caller->number = p_->call.caller().number;
    caller->name = p_->call.caller().name;
    return true;
}

void Line::watch(int fd, void (*on_readable)(void* arg), void* arg) {
    unwatch();
    p_->watched.on_readable = on_readable;
    p_->watched.arg = arg;
    if (fd_listen(fd, FD_READ, on_watched, &p_->watched) == 0) p_->watched.fd = fd;
}

void Line::unwatch() {
    if (p_->watched.fd < 0) return;
    fd_close(p_->watched.fd);
    p_->watched.fd = -1;
}

bool Line::idle(const std::function<bool()>& done, int64_t max_millis) {
    return p_->loop.run_until(done, now_ms() + (max_millis < 0 ? kForever : max_millis));
}

bool Line::ring(int rings) {
    int64_t until = now_ms() + rings * kRingCycleMillis;
    p_->loop.run_until([this] { return p_->call.state() != Call::State::ringing; }, until);
    if (p_->call.state() == Call::State::ringing) return true;
    std::cout << "The caller hung up before the answer" << std::endl;
    return false;
}

bool Line::answer() {
    if (!p_->call.answer()) return false;
    p_->pacer.start();
    return true;
}

const VoiceFormat& Line::voice_format() const {
    const Codec* c = p_->call.terms().codec;
    return codec_voice_format(c ? *c : kCodecs[0]);
}

PlayEnd Line::Parts::send(VoiceReader& reader, bool stop_on_key, Watch* watch) {
    uint8_t frame[kPacketBytes];
    for (;;) {
        if (!answered()) return PlayEnd::caller_gone;
        size_t n = reader.read(frame, kPacketBytes);
        if (n == 0) return PlayEnd::played;
        std::memset(frame + n, silence(), kPacketBytes - n);
        if (!tick(frame)) return PlayEnd::caller_gone;
        if (watch ? watch->tick() : stop_on_key && media.has_key())
            return watch ? PlayEnd::watched : PlayEnd::key;
    }
}

PlayEnd Line::play(const char* path, bool stop_on_key, Watch* watch) {
    std::cout << "Playing file " << path << "..." << std::endl;
    VoiceReader reader;
    PlayEnd end = reader.open(path) ? p_->send(reader, stop_on_key, watch) : PlayEnd::not_played;
    std::cout << "Stopped playing." << std::endl;
    return end;
}

PlayEnd Line::play(platform::InFile* in, const char* name) {
    std::cout << "Playing file " << name << "..." << std::endl;
    VoiceReader reader;
    reader.open(in, name);
    PlayEnd end = p_->send(reader, false, nullptr);
    in->close();
    std::cout << "Stopped playing." << std::endl;
    return end;
}

PlayEnd Line::pause(int64_t millis, Watch* watch) {
    uint8_t quiet[kPacketBytes];
    std::memset(quiet, p_->silence(), sizeof quiet);
    for (int64_t t = 0; t < millis; t += kPacketMillis) {
        if (!p_->answered() || !p_->tick(quiet)) return PlayEnd::caller_gone;
        if (watch && watch->tick()) return PlayEnd::watched;
    }
    return PlayEnd::played;
}

PlayEnd Line::tone(unsigned hz, unsigned millis) {
    const Codec* codec = p_->call.terms().codec;
    if (!codec || !p_->answered()) return PlayEnd::caller_gone;
    constexpr double kAmplitude = 8000;  // about -12 dB below full scale
    const double step = 2 * M_PI * hz / kSampleRate;
    uint8_t frame[kPacketBytes];
    unsigned long sample = 0;
    for (unsigned t = 0; t < millis; t += kPacketMillis) {
        for (uint8_t& b : frame)
            b = encode_sample(*codec, int16_t(kAmplitude * std::sin(step * double(sample++))));
        if (!p_->tick(frame)) return PlayEnd::caller_gone;
    }
    return PlayEnd::played;
}

RecordResult Line::record(const char* path, uint64_t max_bytes, RecordResult* live, Watch* watch,
                          platform::InFile* replay) {
    RecordResult result;
    std::cout << "Recording into file " << path << "..." << std::endl;
    VoiceWriter writer;
    result.made = writer.create(path);
    if (live) live->made = live->whole = result.made;
    writer.set_limit(max_bytes);
    uint8_t quiet[kPacketBytes];
    std::memset(quiet, p_->silence(), sizeof quiet);
    {
        Tee tee(writer, watch);
        SinkInUse sink(p_->media, &tee);
        uint64_t ticks = 0;
        for (;; ++ticks) {
            if (!p_->answered() || !p_->tick(quiet)) {
                result.end = RecordEnd::caller_gone;
                break;
            }
            if (watch ? watch->tick() : p_->media.take_key(&result.key)) {
                result.end = watch ? RecordEnd::watched : RecordEnd::key;
                break;
            }
            // The limit counts the voice received, and the time: a caller
            // who sends nothing is not recorded for ever.
            if (max_bytes &&
                (writer.bytes() >= max_bytes || (ticks + 1) * kPacketBytes >= max_bytes)) {
                result.end = RecordEnd::limit;
                break;
            }
        }
        p_->media.drain();
    }
    result.bytes = writer.bytes();
    result.whole = writer.close(replay);
    switch (result.end) {
        case RecordEnd::key:
            std::cout << "Stopped recording because we got a: " << int(result.key) << std::endl;
            break;
        case RecordEnd::caller_gone:
            std::cout << "Stopped recording: the caller hung up" << std::endl;
            break;
        case RecordEnd::limit:
            std::cout << "Stopped recording at the length limit" << std::endl;
            break;
        case RecordEnd::watched: break;
    }
    return result;
}

void Line::hang_up() {
    p_->call.end();
    p_->endpoint.settle();
}

bool Line::caller_gone() const { return p_->call.caller_gone(); }

bool Line::take_key(char* key) { return p_->media.take_key(key); }

void Line::hide_digits() { p_->media.hide_digits(); }

}  // namespace sip_line
