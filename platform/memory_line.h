// An in-memory modem line and keyboard, in place of the termios driver and the
// terminal console, for driving the modem dialogue and the recording loop
// with arbitrary byte streams (fuzzing). Built only into the fuzz targets.
//
// The receive side hands out the fed bytes, one poll at a time; polls that
// find nothing are counted, and once the fed bytes are used up and
// kMemoryIdlePollsBeforeHangup empty polls have passed the line is reported
// lost, as a real one would be when the modem goes away. What is sent goes
// nowhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Just past the modem dialogue's idle limit, so that a last wait still ends
// with its idle limit before the line goes.
constexpr long kMemoryIdlePollsBeforeHangup = 100001;

// Starts afresh: the modem will "send" data[0..size), with an empty poll
// after each byte when gaps is set.
void memory_line_reset(const uint8_t* data, size_t size, bool gaps);
// A key press queued for kbhit/getch.
void memory_keys_press(int key);

}  // namespace platform
