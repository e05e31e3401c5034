/*
 * Runs the library's loop in pieces. A one-shot timer bounds each piece, and the stop descriptor,
 * that timer and wake() all end it through re_cancel(). The stop check comes after the loop has
 * returned, so its exception never passes through a library callback.
 */
#include "sip/event_loop.h"

#include "platform/signals.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <iostream>

#include "sip/libre.h"

namespace sip_line {
namespace {

int g_stop_fd = -1;

void drop_debug(int, const char*, size_t, void*) {}

void on_stop_fd(int, void*) {
    char buf[16];
    // Emptied, since a descriptor left readable would end every later piece at once.
    while (::read(g_stop_fd, buf, sizeof buf) > 0) {}
    re_cancel();
}

void on_deadline(void*) { re_cancel(); }

}  // namespace

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

EventLoop::EventLoop() {
    int err = libre_init();
    if (err) {
        std::cout << "The SIP library could not start: " << std::strerror(err) << std::endl;
        return;
    }
    dbg_handler_set(drop_debug, nullptr);
    dbg_init(DBG_EMERG, DBG_NONE);
    g_stop_fd = platform::stop_watch_fd();
    if (g_stop_fd >= 0) fd_listen(g_stop_fd, FD_READ, on_stop_fd, nullptr);
    ok_ = true;
}

EventLoop::~EventLoop() {
    if (!ok_) return;
    if (g_stop_fd >= 0) fd_close(g_stop_fd);
    libre_close();
}

void EventLoop::run_piece(int64_t delay_ms) {
    struct tmr deadline;
    tmr_init(&deadline);
    // A negative delay, cast to unsigned, would become an enormous wait.
    tmr_start(&deadline, uint64_t(delay_ms < 0 ? 0 : delay_ms), on_deadline, nullptr);
    re_main(nullptr);
    // The timer lives in this stack frame, so it must be unlinked before the function returns or
    // check_stop() throws.
    tmr_cancel(&deadline);
    platform::check_stop();
}

bool EventLoop::run_until(const std::function<bool()>& done, int64_t deadline_ms) {
    for (;;) {
        platform::check_stop();
        if (done()) return true;
        int64_t left = deadline_ms - now_ms();
        if (left <= 0) return done();
        run_piece(left);
    }
}

void EventLoop::poll() { run_piece(0); }

void EventLoop::wake() { re_cancel(); }

}  // namespace sip_line
