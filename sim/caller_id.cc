#include "caller_id.h"

#include <vector>

namespace modemsim {

std::string caller_id_report(const CallerId& cid, bool verbose, std::time_t when, int& lines) {
    std::string stamp = cid.date_time;  // MMDDHHMM
    if (stamp.empty()) {
        std::tm tm{};
        localtime_r(&when, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%m%d%H%M", &tm);
        stamp = buf;
    }
    struct Tag {
        const char* name;
        std::string value;
    };
    std::vector<Tag> tags;
    auto who = [&] {
        tags.push_back({"NMBR", cid.number});
        if (!cid.name.empty()) tags.push_back({"NAME", cid.name});
    };
    if (cid.nmbr_first) who();
    tags.push_back({"DATE", stamp.substr(0, 4)});
    tags.push_back({"TIME", stamp.substr(4, 4)});
    if (!cid.nmbr_first) who();
    // A parameter of the packet the modem has no tag for (here type 0x0B, one byte, '1').
    if (cid.mesg) tags.push_back({"MESG", "0B0131"});

    const char* eq = cid.no_spaces ? "=" : " = ";
    std::string out;
    if (cid.block && verbose) out += "\r\n";
    for (const Tag& t : tags) {
        if (!cid.block && verbose) out += "\r\n";
        out += t.name;
        out += eq;
        out += t.value;
        out += "\r\n";
    }
    lines = static_cast<int>(tags.size());
    return out;
}

}  // namespace modemsim
