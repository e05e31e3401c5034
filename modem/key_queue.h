// The caller's keys as the modem reports them: DLE and the key's code, in
// voice data and in command state alike (modem-notes: events come around
// any answer). A queue of the codes heard, in order, so that keys that come
// faster than the host acts on them are kept, not lost in a wait for an
// answer.
//
// Kept are the touch-tone keys (0-9, *, #, A-D) and the events of a caller
// who goes (b busy tone, d dial tone, l the loop current's break), which the
// one who reads the queue must see in their turn (events.h). Every other
// event is passed over: a modem's own reports (DLE u, an underrun at the
// start of a transmission; silence) are nothing the caller did, and must
// not cut a playback short. Fixed size, no allocation: when full, the
// oldest code is dropped (a caller who keys 32 times while nothing listens
// has nothing more to say that matters).
#pragma once

#include "modem/framing.h"

#include <cstddef>
#include <cstring>

class KeyQueue {
public:
    static constexpr size_t kCapacity = 32;
    static constexpr const char* kKept = "0123456789*#ABCDbdl";

    // One byte as it came from the modem.
    void take(uint8_t byte) {
        framing::Undoubler::Unit u = line_.put(byte);
        if (u.kind == framing::Undoubler::Kind::event && u.byte != 0 &&
            std::strchr(kKept, char(u.byte)))
            push(char(u.byte));
    }
    void push(char code) {
        if (count_ == kCapacity) pop();
        codes_[(head_ + count_++) % kCapacity] = code;
    }
    bool empty() const { return count_ == 0; }
    // The oldest code, or '\0' when there is none.
    char pop() {
        if (count_ == 0) return '\0';
        char code = codes_[head_];
        head_ = (head_ + 1) % kCapacity;
        --count_;
        return code;
    }
    // The byte stream starts afresh (a new voice mode): a DLE cut off by the
    // old one's end is not the start of an event.
    void new_stream() { line_ = framing::Undoubler(); }

private:
    framing::Undoubler line_;
    char codes_[kCapacity] = {};
    size_t head_ = 0;
    size_t count_ = 0;
};
