// Framing of voice data on the modem line and in message files.
//
// Three bytes have a fixed role on the line: CR ends every command line; DLE
// is the escape within voice data; ETX after DLE, from us, ends the voice data
// we send. In voice data, both ways, a data byte 0x10 travels as DLE DLE and
// every other data byte as itself ("line form"). DLE followed by any other
// byte is not data: from the modem it reports an event whose code is that
// byte (the caller's touch-tone key arrives as DLE '5'); from us, DLE ETX ends
// the transmission.
//
// A message file holds voice data in line form, exactly as it travels, so a
// file our recorder wrote never holds a DLE without its second DLE: except at
// its very end, when the recording was cut between the two bytes of a pair
// (a full disk).
//
// The lone-DLE rule, the one reading of every message file, valid or not: a
// DLE that is not followed by a second DLE (at the very end of a file cut
// inside a pair, or anywhere in a file that is not what it claims) is the
// data byte 0x10, and the byte after it is data of its own. The player sends
// the file so (LineGuard), the converter hears it so (MessageReader), and
// answerd counts a message's length so: a file of n bytes holding p DLE DLE
// pairs, taken from the left, holds n - p data bytes ("ab 10 58 cd" holds 4,
// and goes to the modem as "ab 10 10 58 cd").
//
// Everything here works byte by byte or on caller-owned buffers, with no
// allocation, so that it can sit in a loop that moves one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace framing {

inline constexpr uint8_t CR = 0x0D;
inline constexpr uint8_t DLE = 0x10;
inline constexpr uint8_t ETX = 0x03;
// Two more, used only to bring the modem back from a call cut off midway:
// DLE CAN from us empties the modem's buffer of voice data not yet played,
// and BS erases the last character of a command line not yet ended.
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t BS = 0x08;
// In the V.253 command set only the host ends a reception: with DLE !, or
// on some chips DLE ESC.
inline constexpr uint8_t BANG = 0x21;
inline constexpr uint8_t ESC = 0x1B;

// Doubling, data to line form: writes at most 2 * n bytes to out and returns
// how many it wrote. Byte is char, signed char or unsigned char.
template <class Byte>
size_t double_dle(const Byte* in, size_t n, Byte* out) {
    static_assert(sizeof(Byte) == 1, "bytes only");
    Byte* o = out;
    for (size_t i = 0; i < n; ++i) {
        *o++ = in[i];
        if (uint8_t(in[i]) == DLE) *o++ = in[i];
    }
    return size_t(o - out);
}

// Undoubling, line form to data, fed in pieces of any size (a pair split
// between two pieces is joined).
class Undoubler {
public:
    enum class Kind { none, data, event };
    struct Unit {
        Kind kind;     // none: the first byte of an escape, the rest to come
        uint8_t byte;  // the data byte, or the event's code
    };

    // One byte of line form.
    Unit put(uint8_t b) {
        if (pending_) {
            pending_ = false;
            return b == DLE ? Unit{Kind::data, DLE} : Unit{Kind::event, b};
        }
        if (b == DLE) {
            pending_ = true;
            return Unit{Kind::none, 0};
        }
        return Unit{Kind::data, b};
    }

    // True while a DLE waits for its second byte.
    bool pending() const { return pending_; }

    // The end of the stream. Returns true when it ended between the two bytes
    // of a pair; that DLE is then the last data byte, 0x10.
    bool finish() {
        bool cut = pending_;
        pending_ = false;
        return cut;
    }

    static constexpr int kNoEvent = -1;
    struct Result {
        size_t used;     // bytes of `in` taken
        size_t written;  // data bytes written to `out` (at most `used`)
        int event;       // code of the event the piece stopped after, or kNoEvent
    };

    // A piece of line form: writes its data bytes to out until the first
    // event, which it takes and reports. Call again with the rest of `in`
    // (from `used`) to go on past an event.
    template <class Byte>
    Result feed(const Byte* in, size_t n, Byte* out) {
        static_assert(sizeof(Byte) == 1, "bytes only");
        size_t written = 0;
        for (size_t i = 0; i < n; ++i) {
            Unit u = put(uint8_t(in[i]));
            if (u.kind == Kind::data) out[written++] = Byte(u.byte);
            if (u.kind == Kind::event) return Result{i + 1, written, u.byte};
        }
        return Result{n, written, kNoEvent};
    }

private:
    bool pending_ = false;
};

// The data bytes of a message file, by the lone-DLE rule, fed one byte at a
// time.
class MessageReader {
public:
    // One byte of the file: writes the data bytes it completes (0, 1 or 2)
    // to out and returns how many.
    size_t put(uint8_t b, uint8_t out[2]) {
        if (open_) {
            open_ = false;
            out[0] = DLE;
            if (b == DLE) return 1;
            ++lone_;
            out[1] = b;
            return 2;
        }
        if (b == DLE) {
            open_ = true;
            return 0;
        }
        out[0] = b;
        return 1;
    }

    // The end of the file: writes the data byte of a DLE cut at the very end,
    // if any (0 or 1 byte), to out. Returns how many.
    size_t finish(uint8_t out[1]) {
        if (!open_) return 0;
        open_ = false;
        cut_ = true;
        ++lone_;
        out[0] = DLE;
        return 1;
    }

    // DLEs without their second DLE so far, the one at the very end included.
    uint64_t lone_dles() const { return lone_; }
    // True after finish() when the file ended between the bytes of a pair.
    bool ended_mid_pair() const { return cut_; }

private:
    bool open_ = false;  // a DLE read, its follower not yet
    bool cut_ = false;
    uint64_t lone_ = 0;
};

// Makes any byte stream safe to send as voice data: the line form of the
// data that MessageReader reads from it. A valid message file comes out
// exactly as it went in; a lone DLE gains its second half, so that no stored
// byte can end the transmission (DLE ETX) and let what follows reach the
// modem as commands, or take our closing DLE ETX as data.
class LineGuard {
public:
    // The bytes to send for b: 0 to 3, written to out.
    size_t put(uint8_t b, uint8_t out[4]) {
        uint8_t data[2];
        return double_dle(data, reader_.put(b, data), out);
    }

    // The end of the stream: a DLE cut at the very end, with its second half
    // (0 or 2 bytes, written to out).
    size_t finish(uint8_t out[2]) {
        uint8_t data[1];
        return double_dle(data, reader_.finish(data), out);
    }

private:
    MessageReader reader_;
};

}  // namespace framing
