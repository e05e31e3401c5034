#include "messages/messages.h"

#include "messages/framing.h"
#include "modem/modem.h"
#include "platform/file.h"
#include "serial/serial.h"

#include <iostream>

void playmsg(int16_t commid, const char* filename) {
    commout(commid, "AT#VLS=2");
    commout(commid, "AT#VTX");
    std::cout << "Playing file " << filename << "..." << std::endl;

    platform::InFile in;
    if (in.open(filename)) {
        // A message file is already in line form, its data DLEs doubled, and
        // goes out as it stands. The guard only gives a DLE without its second
        // half the missing one: a recording cut inside a pair (a full disk),
        // or a file that is not what it claims, which could otherwise end the
        // transmission early (DLE ETX) and talk to the modem in command mode,
        // or take our closing DLE ETX as data.
        framing::LineGuard guard;
        uint8_t out[2];
        for (int temp = in.get(); temp >= 0; temp = in.get()) {
            size_t n = guard.put(uint8_t(temp), out);
            for (size_t i = 0; i < n; ++i) sendchar(commid, char(out[i]));
        }
        if (in.failed())
            std::cout << "Cannot read " << filename << ": " << in.reason() << std::endl;
        if (guard.finish(out)) sendchar(commid, char(out[0]));
    } else {
        std::cout << "Cannot play " << filename << ": " << in.reason() << std::endl;
    }
    std::cout << "Stopped playing." << std::endl;
    in.close();

    sendchar(commid, char(framing::DLE));
    sendchar(commid, char(framing::ETX));
    int code = modemresult(commid);
    std::cout << "got:" << code << std::endl;
}
