#include "modem/listing.h"

#include "modem/framing.h"
#include "modem/modem.h"
#include "platform/printable.h"
#include "serial/serial.h"

#include <cstring>
#include <iostream>

namespace {

bool is_ring(std::string_view l) {
    return l == "RING" || l == "RING1" || l == "RING2" || l == "RING3";
}

}  // namespace

int ask(int16_t commid, const char* question, Listing* answer) {
    *answer = Listing{};
    send_command(commid, question);
    char line[kMaxListingLine + 1];
    int length = 0;
    long count = 0, bytes = 0;
    int code = kResultNone;
    bool done = false;
    while (!done && count < kIdleLimit && bytes < kMaxListingBytes) {
        char c;
        if (!rcvchar(commid, &c)) {
            ++count;
            continue;
        }
        count = 0;
        ++bytes;
        if (c != char(framing::CR) && c != '\n') {
            // Kept printable: the lines go to the console.
            if (c != '\0' && length < kMaxListingLine) line[length++] = printable(c);
            continue;
        }
        line[length] = '\0';
        std::string_view l(line, size_t(length));
        length = 0;
        if (l.empty() || l == question || is_ring(l)) continue;
        if (l == "OK") {
            answer->ok = true;
            code = kResultOk;
            done = true;
            continue;
        }
        answer->error = l == "ERROR";
        done = answer->error;
        std::cout << line << std::endl;
        if (answer->error) continue;
        if (answer->count == kMaxListingLines) {
            ++answer->dropped;
            continue;
        }
        std::memcpy(answer->lines[answer->count++], line, size_t(l.size()) + 1);
    }
    std::cout << "got:" << code << std::endl;
    return code;
}
