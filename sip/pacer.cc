#include "sip/pacer.h"

#include "platform/signals.h"
#include "sip/codec.h"

#include <cerrno>

namespace sip_line {
namespace {

constexpr long kTickNanos = long(kPacketMillis) * 1000000L;

void advance(timespec* t, long nanos) {
    t->tv_nsec += nanos;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        ++t->tv_sec;
    }
}

long long nanos_between(const timespec& a, const timespec& b) {
    return (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

}  // namespace

void Pacer::start() {
    clock_gettime(CLOCK_MONOTONIC, &next_);
    running_ = true;
}

void Pacer::wait() {
    if (!running_) start();
    advance(&next_, kTickNanos);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (nanos_between(next_, now) > kMaxLateTicks * kTickNanos) {
        next_ = now;
        return;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr) == EINTR)
        platform::check_stop();
}

}  // namespace sip_line
