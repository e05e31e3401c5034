#include "answering/machine.h"

#include "messages/messages.h"
#include "modem/modem.h"
#include "platform/console.h"

#include <iostream>

void machine(int16_t commid, const Options& /*options*/) {
    initmodem(commid);
    std::cout << "waiting for ring... (or press any key)" << std::endl;

    // A key stands in for a ring. It is looked at only between two waits for
    // modem text, so it is noticed within one idle limit.
    int ring;
    for (;;) {
        ring = modemresult(commid);
        if (kbhit()) {
            getch();
            ring = kResultRing;
            break;
        }
        if (ring >= kResultRing && ring <= kResultRing3) break;
    }
    std::cout << "Got ring type " << ring - kResultRing << std::endl;

    answerphone(commid);
    playmsg(commid, kGreeting1);
    signed char key = static_cast<signed char>(recordmsg(commid, kRecording));
    // '#' to '9': the touch-tone keys '#', '*' and the digits, and a few others.
    if (key >= '#' && key <= '9') std::cout << "User pressed: " << char(key) << std::endl;
    playmsg(commid, kGreeting2);
    playmsg(commid, kRecording);
    commout(commid, "ath");
}
