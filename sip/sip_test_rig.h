// The rig of the SIP line's tests against SIPp: the line in the test's own
// process on a free port of 127.0.0.1, SIPp as the caller, and the caller's
// ear: a UDP socket of the test's that the caller's SDP names, so that the
// test sees every RTP packet the line sends, with the time it came.
#pragma once

#include "sip/sip_line.h"
#include "tests/support/pty_peer.h"
#include "tests/support/sipp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace siptest {

// Skips the test, naming the tool, without SIPp.
#define SKIP_WITHOUT_SIPP()                                                      \
    do {                                                                         \
        if (!testsupport::have_program("sipp"))                                  \
            GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)"; \
    } while (0)

struct Packet {
    std::chrono::steady_clock::time_point at;
    uint8_t payload_type;
    bool marker;
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    std::string payload;
    uint16_t from_port;  // the sender's port (on 127.0.0.1)
};

// The caller's ear: takes every datagram sent to its port until stopped.
class Ear {
public:
    Ear();
    ~Ear();
    uint16_t port() const { return port_; }
    std::vector<Packet> packets() const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Packet> packets_;
    std::thread thread_;
};

// What the caller's INVITE offers: an SDP with these payload types (their
// rtpmap lines given as "0 PCMU/8000"), its voice expected at ear_port.
std::string offer_sdp(const std::vector<std::string>& rtpmaps, uint16_t ear_port);

// A caller's scenario: INVITE (with the offer), 180, 200, ACK, then the
// steps given (SIPp XML), then what ends it.
std::string caller_scenario(
    const std::string& sdp, const std::string& after_ack,
    const std::string& from = "\"Ann Caller\" <sip:5551234@[local_ip]:[local_port]>");

// The steps for a BYE from the caller and its 200.
std::string caller_bye();
// The steps that wait for our BYE and answer it.
std::string await_bye();

// A capture (pcap, Ethernet, IPv4, UDP) of RTP packets, for SIPp's
// play_pcap_audio: each packet is (millisecond of its sending, RTP bytes).
std::string rtp_capture(const std::vector<std::pair<unsigned, std::string>>& packets);
// SIPp plays a capture (play_pcap_audio) through a raw socket, which needs
// root (CAP_NET_RAW). Without it the test plays the same capture itself:
// PlayedCapture sends its UDP payloads to 127.0.0.1:port from the test's
// process, each at its time after `after` has passed since the line's first
// packet reached the ear (when SIPp would have played it).
bool sipp_plays_captures();
// The scenario step that plays the capture, when SIPp can; else "".
std::string capture_step(const std::string& path);
class PlayedCapture {
public:
    PlayedCapture(const Ear& ear, const std::string& path, std::chrono::milliseconds after);
    ~PlayedCapture();

private:
    std::thread thread_;
};

// One RTP packet.
std::string rtp_packet(uint8_t payload_type, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                       const std::string& payload, bool marker = false);
// Sends one datagram from from_ip (any port) to 127.0.0.1:port.
void send_datagram(const char* from_ip, uint16_t port, const std::string& data);

// A file of voice bytes with DLE (0x10) in it, SIPp's rtp_stream plays it.
std::string voice_bytes(size_t n, uint8_t seed);
// Its line form, as a message file holds it.
std::string doubled(const std::string& data);

// The account of the line under test: on a free port of 127.0.0.1.
sip_line::Account test_account(const std::vector<std::string>& codecs = {"PCMU", "PCMA"});

}  // namespace siptest
