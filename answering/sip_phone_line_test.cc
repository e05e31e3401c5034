// The SIP line as the answering script's line: one set-up, then call after
// call on the same object (as a long-lived process takes them), each call
// with its own caller, message and record, SIPp as each caller.
#include "answering/sip_phone_line.h"
#include "answering/machine.h"
#include "sip/sip_test_rig.h"

#include "tests/support/pty_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace siptest;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// SIPp's exit status when it cannot bind a socket.
constexpr int kSippCannotBind = 254;

std::string undoubled(const std::string& line_form) {
    std::string out;
    for (size_t i = 0; i < line_form.size(); ++i) {
        out += line_form[i];
        if (line_form[i] == 0x10 && i + 1 < line_form.size() && line_form[i + 1] == 0x10) ++i;
    }
    return out;
}

// The test's directory as the current one, for the calls' files.
class InDir {
public:
    explicit InDir(const std::string& dir) {
        if (!getcwd(old_, sizeof old_)) old_[0] = '\0';
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDir() {
        if (old_[0] && chdir(old_) != 0) ADD_FAILURE() << "cannot go back to " << old_;
    }

private:
    char old_[4096];
};

TEST(SipPhoneLine, TakesCallAfterCallEachWithItsOwnMessageAndRecord) {
    SKIP_WITHOUT_SIPP();
    testsupport::TempDir dir;
    InDir here(dir.path());
    uint16_t port = testsupport::free_udp_port();
    write_file(dir.file("account"), "listen=127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_EQ(chmod(dir.file("account").c_str(), 0600), 0);
    Options options;
    options.sip_account = dir.file("account");
    options.rings = 0;
    testsupport::CaptureCout console;
    SipPhoneLine line(options);
    RunReport first;
    CallEnd failed = CallEnd::handled;
    ASSERT_TRUE(line.set_up(&first, &failed)) << console.text();
    for (int call = 0; call < 2; ++call) {
        std::string voice = voice_bytes(12000, uint8_t(10 + call));
        write_file(dir.file("voice.raw"), voice);
        Ear ear;
        std::string scenario = caller_scenario(
            offer_sdp({call ? "8 PCMA/8000" : "0 PCMU/8000"}, ear.port()),
            "<nop><action><exec rtp_stream=\"voice.raw,1," + std::string(call ? "8" : "0") +
                "\"/></action></nop>\n<pause milliseconds=\"2500\"/>\n" + caller_bye());
        // The call is taken on a thread of its own, the line waiting for it
        // as a service's would; SIPp is started again when a port it was
        // given was taken meanwhile by another test (its status 254).
        RunReport report;
        CallEnd end = CallEnd::line_failed;
        std::thread taker([&] { end = take_call(line, options, &report); });
        int status = kSippCannotBind;
        for (int tries = 0; status == kSippCannotBind && tries < 3; ++tries) {
            testsupport::Sipp sipp(dir.path(), scenario);
            sipp.start({"-p", std::to_string(testsupport::free_udp_port()), "-mp",
                        std::to_string(testsupport::free_udp_port()),
                        "127.0.0.1:" + std::to_string(port)});
            status = sipp.wait();
            EXPECT_TRUE(status == 0 || status == kSippCannotBind) << sipp.report();
        }
        taker.join();
        EXPECT_EQ(end, CallEnd::handled) << console.text();
        EXPECT_EQ(report.caller_number, "5551234");
        EXPECT_STREQ(report.format, call ? "alaw" : "ulaw");
        EXPECT_EQ(report.end, RecordEnd::hung_up);
        EXPECT_EQ(report.kept, MessageKept::whole);
        std::string heard = undoubled(read_file(dir.file("test.msg")));
        EXPECT_GT(heard.size(), 4000u) << "call " << call;
        EXPECT_NE(voice.find(heard), std::string::npos)
            << "call " << call << ": not its caller's voice";
    }
}

}  // namespace
