#include "serial/port_errors.h"

#include "platform/comm.h"
#include "platform/line_rates.h"

#include <limits.h>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

struct Explanation {
    int err;
    const char* why;
    const char* what_to_do;  // "%s" stands for the port's name; null: nothing to add
    // In place of what_to_do when the port's variable already names the
    // device: telling the user to set it would send them the wrong way.
    const char* what_to_do_if_set = nullptr;
};

const Explanation kExplanations[] = {
    {kCommBadDefinition, "not a port name this program understands", nullptr},
    {kCommInUse, "in use by another program",
     "is ModemManager (see the README's udev rule) or another answer holding it?"},
    {kCommNoDevice, "no such device", "set %s=/dev/ttyACM0 for a USB modem",
     "%s names a device that is not there: is the modem plugged in, and is that its name?"},
    {kCommNoPermission, "no permission to open it", "add the user to the dialout group"},
    {kCommNotTerminal, "not a terminal (a plain file or a directory)",
     "set %s to the modem's serial device"},
    {kCommTooMany, "too many ports open", nullptr},
    {kCommRestoreFailed, "its settings from before the run could not be put back",
     "check them with stty"},
    {kCommIsConsole, "that is this program's own console, not a modem",
     "set %s to the modem's serial device"},
};

void print_with_name(const char* text, const char* name) {
    const char* at = std::strstr(text, "%s");
    if (!at) {
        std::cout << text;
        return;
    }
    std::cout.write(text, at - text);
    std::cout << name << (at + 2);
}

}  // namespace

void explain_port_error(const char* name, int err, int sys_errno, uint16_t baud_rate) {
    char path[PATH_MAX];
    if (comm_device_path(name, path, sizeof path) < 0) {
        std::cout << name << ": not a port name this program understands (COM1, COM2, ...)"
                  << std::endl;
        return;
    }
    std::cout << name << " is " << path << ": ";
    if (err == kCommBadSettings) {
        const platform::LineRate* rate = platform::rate_of_record(baud_rate);
        if (rate)
            std::cout << "the device refuses " << rate->bits << " bit/s";
        else
            std::cout << "no line rate has the code " << baud_rate;
        std::cout << " with 8 data bits, no parity, 1 stop bit and RTS/CTS flow control"
                  << std::endl;
        return;
    }
    for (const Explanation& e : kExplanations) {
        if (e.err != err) continue;
        std::cout << e.why;
        const char* set = std::getenv(name);
        const char* what_to_do =
            e.what_to_do_if_set && set && *set ? e.what_to_do_if_set : e.what_to_do;
        if (what_to_do) {
            std::cout << " — ";
            print_with_name(what_to_do, name);
        }
        std::cout << std::endl;
        return;
    }
    std::cout << "cannot be opened: " << (sys_errno ? std::strerror(sys_errno) : "unknown reason")
              << std::endl;
}
