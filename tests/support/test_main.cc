// main() for the test programs: gtest's, plus a time bound on every test, so
// that a test that hangs (a wait that never ends, an open that blocks) fails
// with its name even when the program is run by hand, without ctest's timeout.
#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kTestTimeBoundSeconds = 90;
const char* g_running = "";  // the test's full name, kept by gtest until its end

extern "C" void on_time_bound(int) {
    // Only async-signal-safe calls here: the test may be stuck anywhere.
    static const char head[] = "\n*** time bound passed, test stopped: ";
    (void)!write(STDERR_FILENO, head, sizeof head - 1);
    (void)!write(STDERR_FILENO, g_running, std::strlen(g_running));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(124);
}

class TimeBound : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        g_running = name_.c_str();
        alarm(kTestTimeBoundSeconds);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }
    std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGALRM, on_time_bound);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TimeBound);
    return RUN_ALL_TESTS();
}
