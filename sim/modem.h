// The simulated modem: one pseudo-terminal, one poll() loop, no threads.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "byte_queue.h"
#include "options.h"

namespace modemsim {

class Modem {
public:
    explicit Modem(const Options& opt);
    ~Modem();
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    // Creates the pty, the link and the logs and prints the "pty:" line. Returns 0 or an exit status.
    int setup();
    // Runs until ATH, a signal, the parent's death, --hangup-at or --timeout. Returns the exit status.
    int run();

private:
    enum class Mode { Command, Transmit, Receive, Closing };
    enum class Result {
        Ok,
        Connect,
        Ring,
        NoCarrier,
        Error,
        NoDialtone,
        Busy,
        NoAnswer,
        Vcon,
        Ring1,
        Ring2,
        Ring3
    };
    enum class Action { None, Transmit, Receive, Closing };
    struct Outcome {
        std::string info;  // information text, already framed for the current V setting
        Result result = Result::Ok;
        double hold = 0;  // simulated seconds before the result goes out (tones, dialling)
        Action action = Action::None;
    };
    // Work that waits for a moment and keeps the modem from taking input until then.
    enum class Deferred { None, ExecLine, Release, VconPlayback, VconReceive };

    // clock
    double real_now() const;
    void tick() { now_ = real_now() * opt_.speed; }

    // output
    void send(const void* p, size_t n);
    void send_text(std::string_view s) { send(s.data(), s.size()); }
    void send_result(Result r);
    void frame_info(std::string& out, std::string_view text) const;
    void flush_out();

    // logs
    void event(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void log_command(std::string_view line);

    // input
    bool can_take_input() const;
    bool want_read() const;
    void read_master();
    void process_input();
    void command_byte(uint8_t b);
    void line_done();
    Outcome execute(std::string_view line);
    bool extended(std::string_view line, size_t& i, Outcome& out);
    bool tone_command(std::string_view arg, Outcome& out);
    void dial(std::string_view rest, Outcome& out);
    void exec_line(std::string_view line);
    void run_deferred();
    void finish(Outcome& out);
    void reset_settings();
    void log_port_settings();

    // voice
    double voice_rate() const { return 7200.0 * vbs_ / 8.0; }
    void enter_transmit();
    void transmit_byte(uint8_t b);
    void playout();
    void playback_done();
    void enter_receive();
    void stream();
    void send_event_byte();
    void end_receive(const char* why);
    void set_cts(bool on);

    // timers and faults
    void service();
    double next_deadline() const;
    void rings();
    void check_s30();
    void fill_garbage();
    bool fire(When::Kind kind, long count);
    long next_threshold(When::Kind kind, long count) const;
    void end_stall();
    size_t unread_by_host() const;
    bool host_released() const;
    void start_stall();
    void hangup_now();
    void on_hook();

    const Options& opt_;
    int master_ = -1;
    int slave_ = -1;  // kept open: holds the pty up between host opens and carries tcflow()
    int sigfd_ = -1;
    std::string slave_name_;
    bool link_made_ = false;
    pid_t parent_ = 0;
    FILE* commands_log_ = nullptr;
    FILE* events_log_ = nullptr;
    FILE* play_file_ = nullptr;

    int64_t t0_ns_ = 0;
    double now_ = 0;  // simulated seconds since start
    bool done_ = false;
    int exit_code_ = 0;

    // data to the host; 64 KB is 18 s of voice, far more than a reading host ever lets pile up
    ByteQueue<65536> out_;
    bool out_overflow_logged_ = false;
    // data from the host not yet taken by the modem
    std::array<uint8_t, 4096> in_{};
    size_t in_pos_ = 0;
    size_t in_len_ = 0;
    double last_activity_ = 0;

    // command state
    Mode mode_ = Mode::Command;
    std::array<char, 256> line_{};
    size_t line_len_ = 0;
    bool line_overflow_ = false;
    long lines_seen_ = 0;
    bool echo_ = true;
    bool verbose_ = true;
    bool quiet_ = false;
    int cls_ = 0, vbs_ = 4, bdr_ = 0, vsp_ = 0, vsd_ = 0, vss_ = 0, vls_ = 0, vbt_ = 12, vrn_ = 10,
        sdr_ = 0;
    std::array<uint8_t, 256> sreg_{};
    bool offhook_ = false;
    std::string port_seen_;

    Deferred deferred_ = Deferred::None;
    double deferred_at_ = 0;
    std::string deferred_line_;
    Outcome pending_;

    // rings
    bool answered_ = false;
    bool ringing_ = false;
    bool ring_wait_reached_ = false;
    double idle_since_ = 0;
    double next_ring_ = 0;

    // voice transmit
    size_t fill_ = 0;  // data bytes taken from the host and not yet played
    size_t max_fill_ = 0;
    double play_credit_ = 0;
    double last_play_ = 0;
    bool tx_dle_ = false;
    bool tx_etx_ = false;
    bool tx_paused_ = false;
    bool tx_got_data_ = false;
    bool underrun_ = false;
    long tx_bytes_ = 0;
    int playbacks_ = 0;
    bool cts_on_ = true;

    // voice receive
    std::vector<uint8_t> caller_;
    size_t rx_pos_ = 0;
    double rx_credit_ = 0;
    double rx_last_ = 0;
    bool rx_streaming_ = false;
    double rx_key_at_ = -1;
    long rx_bytes_ = 0;
    int recordings_ = 0;

    // faults
    long garbage_left_ = 0;
    uint32_t garbage_rng_ = 0x2545F491u;
    size_t garbage_col_ = 0;
    bool first_answer_done_ = false;
    bool stall_active_ = false;
    bool stall_fired_ = false;
    double stall_until_ = 0;
    double closing_until_real_ = 0;
    double host_close_until_real_ = 0;
    bool closing_hangup_ = false;
    double last_write_real_ = 0;
};

}  // namespace modemsim
