#include "messages/recording_end.h"

#include "modem/silence.h"

#include <iostream>

bool CodeInRecording::event(signed char k, RecordEnd* end, signed char* key, bool* done) {
    if (!code_ || code_->outcome() != CodeEntry::Outcome::open) return false;
    bool trying = code_->trying();
    if (!trying && !code_->starts_try(k)) return false;
    if (!trying) own_ = true;
    code_->key(k, CodeEntry::Clock::now());
    *done = decided(end, key);
    return true;
}

bool CodeInRecording::idle(RecordEnd* end, signed char* key) {
    if (!code_ || !code_->trying()) return false;
    code_->tick(CodeEntry::Clock::now());
    return decided(end, key);
}

bool CodeInRecording::decided(RecordEnd* end, signed char* key) {
    if (code_->outcome() == CodeEntry::Outcome::matched) {
        std::cout << "Stopped recording: the remote code was keyed (" << code_->masked() << ")"
                  << std::endl;
        *end = RecordEnd::remote_code;
        *key = kStopKeyPending;
        return true;
    }
    if (code_->trying() || !code_->take_wrong()) return false;
    std::cout << "A wrong remote code (" << code_->masked() << "), " << code_->wrong() << " of "
              << kMaxWrongCodes << std::endl;
    if (!own_) return false;  // begun before the recording: the recording goes on
    // Its first digit is the stop key, as any key is, shown as a key of the
    // code is: '*'.
    own_ = false;
    *end = RecordEnd::event;
    *key = '*';
    std::cout << "Stopped recording because we got a: " << int(*key) << std::endl;
    return true;
}

int silence_heard(const SilenceMeter& meter, RecordEnd* end) {
    *end = RecordEnd::event;
    int key = meter.event();
    std::cout << "Stopped recording after " << kSilenceSeconds << " s of silence (below "
              << kSilenceThresholdDbm0 << " dBm0): " << key << std::endl;
    return key;
}
