#include "modem/v253.h"

#include "modem/modem.h"
#include "modem/probe.h"
#include "modem/silence.h"
#include "modem/vsm_list.h"
#include "serial/serial.h"

#include <cstdio>
#include <iostream>

namespace {

// The line said when no method will do, naming what the modem offered.
void say_no_format(int16_t commid, const Listing& answer, const VsmList& list,
                   const VoiceFormat* forced) {
    const char* name;
    const char* path;
    port_name(commid, &name, &path);
    std::cout << "The modem on " << name;
    if (forced)
        std::cout << " does not offer the voice format " << forced->name << " at 8000 Hz";
    else
        std::cout << " offers no voice format this program knows";
    std::cout << " (AT+VSM=? ";
    if (answer.error) {
        std::cout << "ERROR";
    } else if (!answer.ok && answer.count == 0) {
        std::cout << "no answer";
    } else {
        char methods[512];
        describe_vsm_list(list, methods, sizeof methods);
        std::cout << "lists " << methods;
        if (list.more) std::cout << " and " << list.more << " more";
        if (list.malformed) std::cout << "; " << list.malformed << " lines not understood";
        if (!answer.ok) std::cout << "; the list was cut short";
    }
    std::cout << ")" << std::endl;
}

// Asks for each candidate in turn ("AT+VSM=...", its answer read whole) and
// returns the first the modem takes with OK. When it takes none, says so in
// one line, naming each refused and its answer, and returns nullptr.
const VsmMethod* select_method(int16_t commid, const VsmMethod* const* candidates, int n) {
    char refused[512];
    size_t used = 0;
    refused[0] = '\0';
    for (int i = 0; i < n; ++i) {
        char command[48];
        vsm_command(*candidates[i], command, sizeof command);
        Listing answer;
        if (ask(commid, command, &answer) == kResultOk) return candidates[i];
        char said[200];
        summarize_listing(answer, said, sizeof said);
        if (used < sizeof refused) {
            int k = std::snprintf(refused + used, sizeof refused - used, "%s%s (%s: %s)",
                                  i ? ", " : "", candidates[i]->format->name, command, said);
            if (k > 0) used += size_t(k);
        }
    }
    const char* name;
    const char* path;
    port_name(commid, &name, &path);
    std::cout << "The modem on " << name
              << " refused every voice format of ours it offers: " << refused << std::endl;
    return nullptr;
}

}  // namespace

bool v253_ask_modem(int16_t commid, Listing* vsm, bool known) {
    bool answered = false;
    for (const char* c : {"AT", "ATV1", "AT+FCLASS=8"}) {
        bool streamed;
        if (commout_line(commid, c, &streamed) != kResultNone) answered = true;
        // Voice data streaming past and no answer yet: a modem left in
        // reception, which takes no question before it is brought back.
        if (streamed && !answered) return false;
    }
    if (!known && (ask(commid, "AT+VSM=?", vsm) != kResultNone || vsm->count > 0 || vsm->error))
        answered = true;
    return answered;
}

bool v253_init_modem(int16_t commid, const VoiceFormat* forced, const Listing& vsm,
                     VoiceSession* session) {
    VsmList list;
    for (int i = 0; i < vsm.count; ++i) list.take_line(vsm.line(i));
    const VsmMethod* candidates[kMaxVsmMethods];
    int n = vsm_candidates(list, forced, candidates);
    if (n == 0) {
        say_no_format(commid, vsm, list, forced);
        return false;
    }
    bool usb = port_ignores_rate(commid);
    const VoiceFormat* first = candidates[0]->format;
    if (first->bytes_per_second * 10 > kV253PortRate && !usb) {
        const char* name;
        const char* path;
        port_name(commid, &name, &path);
        std::cout << "The voice format " << first->name << " needs " << first->bytes_per_second
                  << " bytes a second, more than " << name << " (" << path << ") carries at "
                  << kV253PortRate << " bit/s: it needs a USB modem (/dev/ttyACM*)" << std::endl;
        return false;
    }
    const VsmMethod* method = select_method(commid, candidates, n);
    if (!method) return false;
    commout(commid, "AT+VLS=0");
    char silence[32];
    std::snprintf(silence, sizeof silence, "AT+VSD=128,%d", kSilenceSeconds * 10);
    commout(commid, silence);
    commout(commid, "AT+VIT=60");
    if (!usb) commout(commid, "AT+IFC=2,2");
    session->commands = CommandSet::v253;
    session->format = method->format;
    session->vsm_method = method->number;
    return true;
}

void v253_answer_phone(int16_t commid) { commout(commid, "AT+VLS=1"); }
