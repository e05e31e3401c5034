#include "sip/sip_test_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace siptest {

Ear::Ear() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        uint8_t buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t n =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 12) continue;
            Packet k;
            k.at = std::chrono::steady_clock::now();
            k.marker = buf[1] & 0x80;
            k.payload_type = buf[1] & 0x7F;
            k.seq = uint16_t(buf[2] << 8 | buf[3]);
            k.timestamp =
                uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
            k.ssrc =
                uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
            k.payload.assign(reinterpret_cast<char*>(buf) + 12, size_t(n) - 12);
            k.from_port = ntohs(from.sin_port);
            std::lock_guard<std::mutex> lock(mutex_);
            packets_.push_back(std::move(k));
        }
    });
}

Ear::~Ear() {
    stop_ = true;
    thread_.join();
    close(fd_);
}

std::vector<Packet> Ear::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

std::string offer_sdp(const std::vector<std::string>& rtpmaps, uint16_t ear_port) {
    std::string types, maps;
    for (const std::string& m : rtpmaps) {
        std::string pt = m.substr(0, m.find(' '));
        types += " " + pt;
        maps += "a=rtpmap:" + m + "\n";
    }
    return "v=0\n"
           "o=caller 53655765 2353687637 IN IP4 127.0.0.1\n"
           "s=-\n"
           "c=IN IP4 127.0.0.1\n"
           "t=0 0\n"
           "m=audio " +
           std::to_string(ear_port) + " RTP/AVP" + types + "\n" + maps;
}

namespace {

std::string request(const std::string& method, const std::string& from, bool to_tag,
                    const std::string& cseq, const std::string& body = "",
                    const std::string& extra = "") {
    return "<send retrans=\"500\"><![CDATA[\n" + method +
           " sip:answer@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: " +
           from +
           ";tag=[call_number]\n"
           "To: <sip:answer@[remote_ip]:[remote_port]>" +
           (to_tag ? "[peer_tag_param]" : "") +
           "\n"
           "Call-ID: [call_id]\n"
           "CSeq: " +
           cseq +
           "\n"
           "Contact: <sip:caller@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n"
           "X-Media: [rtpstream_audio_port]\n" +
           extra + (body.empty() ? "" : "Content-Type: application/sdp\n") +
           "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

}  // namespace

std::string caller_scenario(const std::string& sdp, const std::string& after_ack,
                            const std::string& from) {
    std::string ack = request("ACK", from, true, "1 ACK");
    ack.replace(0, std::string("<send retrans=\"500\">").size(), "<send>");
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"caller\">\n" +
           request("INVITE", from, false, "1 INVITE", sdp) +
           "<recv response=\"100\" optional=\"true\"/>\n"
           "<recv response=\"180\"/>\n"
           "<recv response=\"200\" rtd=\"true\"/>\n" +
           ack + after_ack + "</scenario>\n";
}

std::string caller_bye() {
    return "<send retrans=\"500\"><![CDATA[\n"
           "BYE sip:answer@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
           "CSeq: 2 BYE\n"
           "Max-Forwards: 70\n"
           "Content-Length: 0\n\n]]></send>\n"
           "<recv response=\"200\"/>\n";
}

std::string await_bye() {
    return "<recv request=\"BYE\" timeout=\"20000\"/>\n"
           "<send><![CDATA[\n"
           "SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Content-Length: 0\n\n]]></send>\n";
}

namespace {

void put16(std::string* s, unsigned v, bool big) {
    if (big) {
        *s += char(v >> 8);
        *s += char(v);
    } else {
        *s += char(v);
        *s += char(v >> 8);
    }
}
void put32(std::string* s, uint32_t v, bool big) {
    if (big) {
        put16(s, v >> 16, true);
        put16(s, v & 0xFFFF, true);
    } else {
        put16(s, v & 0xFFFF, false);
        put16(s, v >> 16, false);
    }
}

}  // namespace

std::string rtp_packet(uint8_t payload_type, uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                       const std::string& payload, bool marker) {
    std::string p;
    p += char(0x80);
    p += char((marker ? 0x80 : 0) | payload_type);
    put16(&p, seq, true);
    put32(&p, timestamp, true);
    put32(&p, ssrc, true);
    return p + payload;
}

std::string rtp_capture(const std::vector<std::pair<unsigned, std::string>>& packets) {
    std::string f;
    put32(&f, 0xa1b2c3d4, false);  // the classic pcap header, little-endian
    put16(&f, 2, false);
    put16(&f, 4, false);
    put32(&f, 0, false);
    put32(&f, 0, false);
    put32(&f, 65535, false);
    put32(&f, 1, false);  // Ethernet
    for (const auto& [ms, rtp] : packets) {
        std::string udp, ip, frame;
        put16(&udp, 10000, true);
        put16(&udp, 10000, true);
        put16(&udp, unsigned(8 + rtp.size()), true);
        put16(&udp, 0, true);
        udp += rtp;
        ip += char(0x45);
        ip += char(0);
        put16(&ip, unsigned(20 + udp.size()), true);
        put32(&ip, 0, true);
        ip += char(64);
        ip += char(17);
        put16(&ip, 0, true);
        put32(&ip, 0x7f000001, true);
        put32(&ip, 0x7f000001, true);
        frame = std::string(12, '\0') + "\x08" + std::string(1, '\0') + ip + udp;
        put32(&f, ms / 1000, false);
        put32(&f, (ms % 1000) * 1000, false);
        put32(&f, uint32_t(frame.size()), false);
        put32(&f, uint32_t(frame.size()), false);
        f += frame;
    }
    return f;
}

void send_datagram(const char* from_ip, uint16_t port, const std::string& data) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from_ip, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
}

bool sipp_plays_captures() { return geteuid() == 0; }

std::string capture_step(const std::string& path) {
    if (!sipp_plays_captures()) return "";
    return "<nop><action><exec play_pcap_audio=\"" + path + "\"/></action></nop>\n";
}

namespace {

uint32_t get32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
           uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

// The UDP payloads of a classic little-endian Ethernet capture, with their
// times in microseconds from the first.
std::vector<std::pair<int64_t, std::string>> capture_payloads(const std::string& file) {
    std::vector<std::pair<int64_t, std::string>> out;
    if (file.size() < 24 || get32(file, 0) != 0xa1b2c3d4) return out;
    int64_t first = -1;
    for (size_t at = 24; at + 16 <= file.size();) {
        int64_t us = int64_t(get32(file, at)) * 1000000 + get32(file, at + 4);
        size_t len = get32(file, at + 8);
        std::string frame = file.substr(at + 16, len);
        at += 16 + len;
        if (frame.size() < 14 + 20 + 8) continue;
        size_t ip = 14, ihl = size_t(uint8_t(frame[ip]) & 0x0F) * 4;
        if (frame[ip + 9] != 17) continue;
        if (first < 0) first = us;
        out.push_back({us - first, frame.substr(ip + ihl + 8)});
    }
    return out;
}

}  // namespace

PlayedCapture::PlayedCapture(const Ear& ear, const std::string& path,
                             std::chrono::milliseconds after) {
    if (sipp_plays_captures()) return;
    auto packets = capture_payloads(testsupport::read_file(path));
    thread_ = std::thread([&ear, packets, after] {
        if (!testsupport::eventually([&ear] { return !ear.packets().empty(); },
                                     std::chrono::seconds(10)))
            return;
        std::vector<Packet> ours = ear.packets();
        auto start = ours[0].at + after;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(ours[0].from_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const auto& [us, payload] : packets) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(us));
            sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
        close(fd);
    });
}

PlayedCapture::~PlayedCapture() {
    if (thread_.joinable()) thread_.join();
}

std::string voice_bytes(size_t n, uint8_t seed) {
    std::string v(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = char(i % 97 == 0 ? 0x10 : (x >> 16) & 0xFF);
    }
    return v;
}

std::string doubled(const std::string& data) {
    std::string out;
    for (char c : data) {
        out += c;
        if (c == 0x10) out += c;
    }
    return out;
}

sip_line::Account test_account(const std::vector<std::string>& codecs) {
    sip_line::Account a;
    a.listen = "127.0.0.1:0";
    for (const std::string& c : codecs) a.codecs.push_back(sip_line::find_codec(c));
    return a;
}

}  // namespace siptest
