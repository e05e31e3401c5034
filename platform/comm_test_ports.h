// What the driver's tests share: opening a port on a pseudo-terminal, as the
// answering machine sets it up, and polling it.
#pragma once

#include "platform/comm.h"

#include "tests/support/pty_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace comm_test {

// Closes a port opened by a test, however the test ends.
struct Port {
    int id;
    explicit Port(int i) : id(i) {}
    ~Port() {
        if (id > 0) CloseComm(id);
    }
};

inline int open_on(const std::string& path, const char* name = "COM3") {
    testsupport::ScopedEnv env(name, path.c_str());
    return OpenComm(name, 1024, 1024);
}

// Opens the port and gives it the settings the answering machine uses.
inline int open_configured(const testsupport::Pty& pty) {
    int id = open_on(pty.slave_path());
    if (id <= 0) return id;
    DCB dcb;
    EXPECT_EQ(BuildCommDCB("COM3:24,n,8,1", &dcb), 0);
    dcb.Id = int16_t(id);
    dcb.BaudRate = CBR_38400;
    dcb.fOutxCtsFlow = 1;
    dcb.fRtsflow = 1;
    int err = SetCommState(&dcb);
    EXPECT_EQ(err, 0);
    return id;
}

inline COMSTAT poll_once(int id) {
    COMSTAT st;
    EXPECT_EQ(GetCommError(id, &st), 0);
    return st;
}

// Polls until the receive queue holds n bytes (or ten seconds pass).
inline bool wait_in_queue(int id, int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
        if (poll_once(id).cbInQue >= n) return true;
    return false;
}

}  // namespace comm_test
