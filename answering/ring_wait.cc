#include "answering/ring_wait.h"

#include "modem/modem.h"
#include "platform/console.h"
#include "serial/serial.h"

#include <iostream>

namespace {

using Clock = std::chrono::steady_clock;

// For the life of the object, a key ends the port's idle waits at once.
class KeyEndsIdle {
public:
    explicit KeyEndsIdle(int16_t commid) : commid_(commid) { set_key_ends_idle(commid_, true); }
    ~KeyEndsIdle() { set_key_ends_idle(commid_, false); }
    KeyEndsIdle(const KeyEndsIdle&) = delete;
    KeyEndsIdle& operator=(const KeyEndsIdle&) = delete;

private:
    int16_t commid_;
};

bool is_ring(int code) { return code >= kResultRing && code <= kResultRing3; }

}  // namespace

int wait_for_rings(int16_t commid, const Options& options, CallerIdReader* caller_id,
                   Screened* screened, int* rings) {
    KeyEndsIdle keys(commid);
    int count = 0;
    Clock::time_point last_ring{};
    Clock::time_point tags_at{};  // when the last caller's details came
    unsigned tags = 0;
    unsigned screened_tags = 0;  // the details last screened
    bool lists = !options.block_file.empty() || !options.allow_file.empty();
    for (;;) {
        // A key stands in for a ring. It is looked at only between two waits
        // for modem text; a key ends the wait it comes in (KeyEndsIdle), so
        // it is noticed at once, unless the modem keeps talking.
        int ring = modemresult(commid, caller_id);
        Clock::time_point now = Clock::now();
        if (caller_id) {
            caller_id->next_report();
            if (caller_id->tags_taken() != tags) {
                tags = caller_id->tags_taken();
                tags_at = now;
            }
        }
        if (kbhit()) {
            getch();
            return kResultRing;
        }
        if (!is_ring(ring)) continue;
        if (count > 0 && now - last_ring > kNewCallGap) {
            count = 0;
            // The details belong to the call they came nearest to: those that
            // followed the old call's ring go with it; those just before this
            // ring (some lines send them before the first) are this call's.
            if (caller_id && tags_at - last_ring < now - tags_at) caller_id->forget();
        }
        last_ring = now;
        *rings = ++count;
        if (lists && caller_id && tags != screened_tags && caller_reported(caller_id->caller())) {
            screened_tags = tags;
            const char* allow = options.allow_file.empty() ? nullptr : options.allow_file.c_str();
            const char* block = options.block_file.empty() ? nullptr : options.block_file.c_str();
            *screened = screen_caller(allow, block, caller_id->caller());
            if (screened->verdict != Verdict::none) return ring;
        }
        if (count >= options.rings) return ring;
        std::cout << "ring " << count << " of " << options.rings << " (type " << ring - kResultRing
                  << ")" << std::endl;
    }
}

void wait_for_ringing_to_stop(int16_t commid) {
    Clock::time_point last_ring = Clock::now();
    while (Clock::now() - last_ring <= kNewCallGap) {
        if (is_ring(modemresult(commid))) last_ring = Clock::now();
    }
}
