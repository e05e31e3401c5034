// Keys the caller presses while the host plays or records (--keys-during-playback,
// --keys-during-recording), so that a call in which the caller keys an access code and then
// steers through messages can be scripted.
//
// A script is a list of items separated by spaces. Each item is keyed during one playback (or
// recording), the next item during a later one: KEYS (0-9 * # A-D, or the event letters of a
// caller who goes: b busy, d dial tone, q s silence, l loop current broken, H a handset lifted,
// so that a hang-up in the middle can be scripted too) start SECS simulated seconds
// after that playback's CONNECT (KEYS@SECS; 0.5 s without), one key every 0.3 s. An item whose
// moment its playback does not reach (the playback ended first) waits for the next one and
// starts there afresh; one cut short by the end of a playback goes on in the next from its next
// key. "-" lets one playback go by without keys.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

struct KeyItem {
    std::string keys;  // empty: the "-" item
    double at = 0.5;   // simulated seconds after CONNECT
};

// Parses a script into `items`. Returns false when it is not one (an empty script, a key that is
// not a touch-tone key, a time that is not seconds).
bool parse_key_script(std::string_view script, std::vector<KeyItem>& items);

class KeyScript {
public:
    static constexpr double kGap = 0.3;  // from one key to the next

    explicit KeyScript(const std::vector<KeyItem>& items) : items_(items) {}

    // A playback (or recording) starts at `now`; the current item's first key is due at its time.
    void start(double now);
    // The playback has ended: an item not begun waits for the next one.
    void stop();
    // The key due by `now`, or 0 (one at a time: call again until 0).
    char due(double now);
    // When the next key is due, or infinity.
    double next_wake() const { return next_at_ >= 0 ? next_at_ : kNever; }

private:
    static constexpr double kNever = std::numeric_limits<double>::infinity();
    const std::vector<KeyItem>& items_;
    size_t item_ = 0;
    size_t key_ = 0;  // the current item's next key
    double next_at_ = -1;
};

}  // namespace modemsim
