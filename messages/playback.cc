#include "messages/messages.h"

#include "modem/modem.h"
#include "modem/voice.h"
#include "platform/file.h"
#include "serial/serial.h"

#include <iostream>

void playmsg(int16_t commid, const char* filename) {
    commout(commid, "AT#VLS=2");
    commout(commid, "AT#VTX");
    std::cout << "Playing file " << filename << "..." << std::endl;

    platform::InFile in;
    if (in.open(filename)) {
        // The file already holds the doubled DLEs: send it as it stands.
        bool open_escape = false;
        for (int temp = in.get(); temp >= 0; temp = in.get()) {
            sendchar(commid, char(temp));
            open_escape = !open_escape && temp == DLE;
        }
        if (in.failed())
            std::cout << "Cannot read " << filename << ": " << in.reason() << std::endl;
        // A recording cut short between the two bytes of a doubled DLE (a
        // full disk) ends in half a pair. Sent as it stands, that DLE would
        // take the DLE of DLE ETX as its other half, and the modem would
        // never leave voice transmission; complete the pair instead.
        if (open_escape) sendchar(commid, DLE);
    } else {
        std::cout << "Cannot play " << filename << ": " << in.reason() << std::endl;
    }
    std::cout << "Stopped playing." << std::endl;
    in.close();

    sendchar(commid, DLE);
    sendchar(commid, ETX);
    int code = modemresult(commid);
    std::cout << "got:" << code << std::endl;
}
