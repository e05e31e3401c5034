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
        for (int temp = in.get(); temp >= 0; temp = in.get()) sendchar(commid, char(temp));
        if (in.failed()) std::cout << "Cannot read " << filename << ": " << in.reason() << std::endl;
    } else {
        std::cout << "Cannot play " << filename << ": " << in.reason() << std::endl;
    }
    std::cout << "Stopped playing." << std::endl;
    in.close();

    sendchar(commid, DLE);
    sendchar(commid, ETX);
    std::cout << "got:" << modemresult(commid) << std::endl;
}
