/*
 * Runs one SIP line through call after call on behalf of a supervising process at the other end of
 * a socket. The line's own waits read that socket into a buffer, and the loop tells the supervisor
 * that a call rings, idles until a full set of options is buffered, reparses the command line with
 * them, takes the call and reports its status with the count of console bytes. The count comes
 * from a stream buffer put in front of standard output's. The state a stop signal still needs is
 * kept outside the loop, where unwinding leaves it.
 */
#include "answering/sip_service.h"

#include "answering/exit_status.h"
#include "answering/machine.h"
#include "answering/report.h"
#include "answering/sip_phone_line.h"

#include "platform/signals.h"
#include "sip/sip_line.h"

#include <sys/socket.h>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// The console's output, counted as it goes to standard output.
class CountedOutput : public std::streambuf {
public:
    // inner_ has to be read before rdbuf(this) replaces the stream's buffer; the destructor puts
    // it back, so the stream must outlive this object.
    explicit CountedOutput(std::ostream& os) : os_(os), inner_(os.rdbuf()) { os_.rdbuf(this); }
    ~CountedOutput() override { os_.rdbuf(inner_); }
    CountedOutput(const CountedOutput&) = delete;
    CountedOutput& operator=(const CountedOutput&) = delete;
    uint64_t count() const { return count_; }

protected:
    // No put area is set up, so a character written singly lands here and is counted only if the
    // inner buffer took it.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        int_type put = inner_->sputc(traits_type::to_char_type(c));
        if (!traits_type::eq_int_type(put, traits_type::eof())) ++count_;
        return put;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::streamsize put = inner_->sputn(s, n);
        if (put > 0) count_ += uint64_t(put);
        return put;
    }
    int sync() override { return inner_->pubsync(); }

private:
    std::ostream& os_;
    std::streambuf* inner_;
    uint64_t count_ = 0;
};

// The supervisor's end of the exchange (sip_service.h).
class Supervisor {
public:
    explicit Supervisor(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    bool gone() const { return gone_; }

    // From the line's waits: what has come.
    void read_some() {
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // Nothing there yet, or an interrupted call, is no end; a return of 0 is the peer's end of
        // file and falls through to gone_.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            gone_ = true;
            return;
        }
        pending_.append(buf, size_t(n));
        if (pending_.size() > kMaxCallOptions) {
            std::cout << "The supervisor's options for a call are longer than " << kMaxCallOptions
                      << " bytes; ending" << std::endl;
            gone_ = true;
        }
    }

    // The next call's options, once they have all come.
    bool take_options(std::vector<std::string>* words) {
        std::vector<std::string> found;
        // For "--block", NUL, "list", NUL, NUL the words end at 7 and 12, and the empty word at 13
        // closes the set: 14 bytes are erased. A set still incomplete stays in pending_ and is
        // scanned from its start next time.
        for (size_t at = 0;;) {
            size_t end = pending_.find('\0', at);
            if (end == std::string::npos) return false;
            if (end == at) {
                pending_.erase(0, end + 1);
                *words = found;
                return true;
            }
            found.push_back(pending_.substr(at, end - at));
            at = end + 1;
        }
    }

    // One message to the supervisor; false when it is gone.
    bool tell(const std::string& text) {
        for (size_t sent = 0; sent < text.size();) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would kill the process in the middle of a call.
            ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                gone_ = true;
                return false;
            }
            sent += size_t(n);
        }
        return true;
    }

private:
    int fd_;
    bool gone_ = false;
    std::string pending_;
};

void on_supervisor(void* arg) { static_cast<Supervisor*>(arg)->read_some(); }

// What a stop in the middle of a call needs to know of it.
struct Current {
    RunReport report;
    bool in_call = false;
};

// The call's command line: the run's own, and the call's options after it.
Parsed parse_call(int argc, char** argv, const std::vector<std::string>& words, Options* options) {
    std::vector<const char*> args(argv, argv + argc);
    for (const std::string& w : words) args.push_back(w.c_str());
    return parse_options(int(args.size()), args.data(), options, std::cerr, std::cerr);
}

// Calls, one after another, on one line. Returns the run's exit status.
int serve(int argc, char** argv, const Options& base, Supervisor& supervisor,
          const CountedOutput& out, Current* current) {
    Options options = base;  // each call's: the run's, and the call's own once they came
    // The line keeps a reference to options, not a copy, so what parse_call writes there for a
    // call is what the line reads during it.
    SipPhoneLine line(options);
    CallEnd failed = CallEnd::line_failed;
    if (!line.set_up(&current->report, &failed))
        return finish(base, &current->report, status_for(failed));
    line.sip().watch(supervisor.fd(), on_supervisor, &supervisor);
    for (;;) {
        sip_line::CallerInfo from;
        if (!line.sip().wait_for_call(&from, -1, [&] { return supervisor.gone(); })) return 0;
        // Nothing of the call before may leak into this record. The reset also wipes the line name
        // that set_up stored, hence its second assignment below.
        current->report = RunReport{};
        current->report.started = std::time(nullptr);
        current->report.line = "sip";
        current->in_call = true;
        supervisor.tell("ring\n");
        std::vector<std::string> words;
        bool given = false;
        line.sip().idle(
            [&] { return supervisor.gone() || (given = supervisor.take_options(&words)); });
        // Words that never came mean the supervisor is gone, which is status 0; words that came
        // and were refused are a usage error.
        if (!given || parse_call(argc, argv, words, &options) != Parsed::run) {
            line.sip().hang_up();
            return given ? kExitUsage : 0;
        }
        // From the first call with messages by phone on, no digit is traced.
        if (!options.remote_code_file.empty()) line.sip().hide_digits();
        int status = finish(options, &current->report,
                            status_for(take_call(line, options, &current->report)));
        current->in_call = false;
        // The trace has to be out before the supervisor is told its length, since it cuts the
        // trace at that byte.
        std::cout.flush();
        supervisor.tell("end " + std::to_string(status) + " " + std::to_string(out.count()) + "\n");
    }
}

bool is_socket(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
}

}  // namespace

int sip_service(int argc, char** argv, const Options& options) {
    if (!is_socket(options.service_fd)) {
        std::cerr << "answer: --service-fd " << options.service_fd
                  << " is not a socket open to this program" << std::endl;
        return kExitUsage;
    }
    CountedOutput out(std::cout);
    Supervisor supervisor(options.service_fd);
    // Declared outside the try block so that the handler can still write the interrupted call's
    // record after serve's locals, the line among them, are destroyed.
    Current current;
    try {
        return serve(argc, argv, options, supervisor, out, &current);
    } catch (const platform::Stopped& s) {
        // The line has ended the call (its BYE) on the way here.
        platform::begin_close(kCloseSeconds);
        if (current.in_call) {
            std::cout << "Stopped by signal " << s.signo << ": the call was ended" << std::endl;
            return finish(options, &current.report, 128 + s.signo);
        }
        std::cout << "Stopped by signal " << s.signo << std::endl;
        return 128 + s.signo;
    }
}
