// The serial layer over a real pseudo-terminal: opening the port with its one
// error line per failing step, the port number, and single bytes each way.
#include "serial/serial.h"

#include "platform/comm.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using testsupport::CaptureCout;
using testsupport::OpenPort;
using testsupport::Pty;
using testsupport::ScopedEnv;

namespace {

bool is_answer_settings(const termios& t) {
    return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_oflag & OPOST) == 0 &&
           (t.c_cflag & CSIZE) == CS8 && (t.c_cflag & CRTSCTS) && (t.c_cflag & CLOCAL) &&
           cfgetospeed(&t) == B38400;
}

termios plain_9600(const Pty& pty) {
    termios t = pty.slave_settings();
    t.c_cflag &= ~tcflag_t(CRTSCTS | CLOCAL);
    t.c_lflag |= ICANON | ECHO;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

}  // namespace

TEST(Initport, OpensAndConfiguresThePortQuietly) {
    Pty pty;
    pty.set_slave_settings(plain_9600(pty));
    ScopedEnv env("COM3", pty.slave_path().c_str());
    int id;
    std::string out;
    {
        CaptureCout cap;
        id = initport(3, CBR_38400);
        out = cap.text();
    }
    EXPECT_GT(id, 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(is_answer_settings(pty.slave_settings()));
    if (id > 0) CloseComm(id);
}

struct FailureCase {
    const char* why;
    int com_number;
    uint16_t rate;
    const char* device;  // COMn value; "pty", "file", "busy-pty" are made by the test
    const char* line;
    const char* explanation;  // {dev} stands for the device path
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.why; }

class InitportFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InitportFailure, PrintsTheErrorLineAndWhatItMeansAndReturnsZero) {
    const FailureCase& c = GetParam();
    testsupport::TempDir dir;
    Pty pty;
    std::string device = c.device;
    int holder = 0;
    if (device == "pty" || device == "busy-pty") device = pty.slave_path();
    if (device == "file") {
        device = dir.file("plain");
        testsupport::write_file(device, "x");
    }
    if (std::string(c.device) == "busy-pty") {
        ScopedEnv other("COM4", device.c_str());
        holder = OpenComm("COM4", 1024, 1024);
        ASSERT_GT(holder, 0);
    }
    std::string name = "COM" + std::to_string(c.com_number);
    ScopedEnv env(name.c_str(), device.c_str());

    int id;
    std::string out;
    {
        CaptureCout cap;
        id = initport(c.com_number, c.rate);
        out = cap.text();
    }
    if (holder > 0) CloseComm(holder);
    EXPECT_EQ(id, 0) << c.why;
    if (id > 0) CloseComm(id);
    std::string explanation = c.explanation;
    size_t at = explanation.find("{dev}");
    if (at != std::string::npos) explanation.replace(at, 5, device);
    EXPECT_EQ(out, std::string(c.line) + "\n" + explanation + "\n") << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InitportFailure,
    ::testing::Values(
        FailureCase{"no such device", 3, CBR_38400, "/nonexistent/ttyS2", "Error #-3 in OpenComm",
                    "COM3 is {dev}: no such device — COM3 names a device that is not there: is "
                    "the modem plugged in, and is that its name?"},
        FailureCase{"/dev/null", 3, CBR_38400, "/dev/null", "Error #-5 in OpenComm",
                    "COM3 is {dev}: not a terminal (a plain file or a directory) — set COM3 to "
                    "the modem's serial device"},
        FailureCase{"a plain file", 3, CBR_38400, "file", "Error #-5 in OpenComm",
                    "COM3 is {dev}: not a terminal (a plain file or a directory) — set COM3 to "
                    "the modem's serial device"},
        FailureCase{"held by another program", 3, CBR_38400, "busy-pty", "Error #-2 in OpenComm",
                    "COM3 is {dev}: in use by another program — is ModemManager (see the "
                    "README's udev rule) or another answer holding it?"},
        FailureCase{"port 0 has no name", 0, CBR_38400, "pty", "Error #-1 in BuildCommDCB",
                    "COM0: not a port name this program understands (COM1, COM2, ...)"},
        FailureCase{"negative port", -3, CBR_38400, "pty", "Error #-1 in BuildCommDCB",
                    "COM-3: not a port name this program understands (COM1, COM2, ...)"},
        FailureCase{"a rate the device has no setting for", 3, 14400, "pty",
                    "Error #-6 in SetCommState",
                    "COM3 is {dev}: no line rate has the code 14400 with 8 data bits, no parity, "
                    "1 stop bit and RTS/CTS flow control"}));

TEST(Initport, ASetUpThatFailsLeavesNothingOpen) {
    Pty pty;
    termios before = pty.slave_settings();
    ScopedEnv env("COM3", pty.slave_path().c_str());
    {
        CaptureCout quiet;
        // More failures than the driver has port slots.
        for (int i = 0; i < 6; ++i) ASSERT_EQ(initport(3, 14400), 0);
    }
    termios after = pty.slave_settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    int id = OpenComm("COM3", 1024, 1024);
    EXPECT_GT(id, 0) << "a failed set-up kept the port or a slot";
    if (id > 0) CloseComm(id);
}

TEST(Initport, TwoDigitPortsOpenTheirOwnDevice) {
    Pty com1, com12;
    termios com1_before = plain_9600(com1);
    com1.set_slave_settings(com1_before);
    com12.set_slave_settings(plain_9600(com12));
    ScopedEnv e1("COM1", com1.slave_path().c_str());
    {
        ScopedEnv e12("COM12", com12.slave_path().c_str());
        int id = initport(12, CBR_38400);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(is_answer_settings(com12.slave_settings())) << "COM12 was not set up";
        EXPECT_FALSE(is_answer_settings(com1.slave_settings())) << "COM12 set up COM1";
        if (id > 0) CloseComm(id);
    }
    // With COM12 unset its device is /dev/ttyS11, never COM1's.
    struct stat st;
    if (stat("/dev/ttyS11", &st) == 0) GTEST_SKIP() << "this machine has a /dev/ttyS11";
    ScopedEnv e12("COM12", nullptr);
    std::string out;
    int id;
    {
        CaptureCout cap;
        id = initport(12, CBR_38400);
        out = cap.text();
    }
    EXPECT_EQ(id, 0) << "COM12 opened something";
    if (id > 0) CloseComm(id);
    EXPECT_EQ(out,
              "Error #-3 in OpenComm\n"
              "COM12 is /dev/ttyS11: no such device — set COM12=/dev/ttyACM0 for a USB modem\n");
    EXPECT_FALSE(is_answer_settings(com1.slave_settings())) << "COM12 set up COM1";
}

TEST(Rcvchar, LeavesTheDestinationAloneWhenNothingIsWaiting) {
    Pty pty;
    OpenPort port(pty);
    ASSERT_NE(port.id(), 0);
    char c = 'Z';
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(rcvchar(port.id(), &c), 0);
        ASSERT_EQ(c, 'Z');
    }
    pty.write(std::string("\0", 1));
    ASSERT_TRUE(testsupport::eventually([&] { return rcvchar(port.id(), &c) == 1; }));
    EXPECT_EQ(c, '\0') << "a NUL is a byte like any other";
    EXPECT_EQ(rcvchar(port.id(), &c), 0);
    EXPECT_EQ(c, '\0');
}

TEST(Rcvchar, DeliversBytesOneAtATimeInOrder) {
    Pty pty;
    OpenPort port(pty);
    ASSERT_NE(port.id(), 0);
    std::string sent;
    for (int i = 255; i >= 0; --i) sent += char(i);
    pty.write(sent);
    std::string got = testsupport::drain_port(port.id());
    EXPECT_EQ(testsupport::hex(got), testsupport::hex(sent));
}

TEST(Sendchar, PutsEveryByteOnTheLineInOrder) {
    Pty pty;
    OpenPort port(pty);
    ASSERT_NE(port.id(), 0);
    std::string sent;
    for (int round = 0; round < 8; ++round)
        for (int i = 0; i < 256; ++i) sent += char((i * 37 + round) & 0xFF);
    std::string got;
    std::thread reader([&] { got = pty.read_exactly(sent.size()); });
    for (char c : sent) sendchar(port.id(), c);
    reader.join();
    EXPECT_EQ(testsupport::hex(got), testsupport::hex(sent));
}
