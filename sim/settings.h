// What the host's commands set: the modem's settings (reset by ATZ and AT&F) and the hook.
#pragma once

#include "modem/voice_format.h"

#include <array>
#include <cstdint>

namespace modemsim {

struct Settings {
    bool echo = true;                 // E
    bool verbose = true;              // V
    bool quiet = false;               // Q
    int cls = 0;                      // #CLS: 8 is voice mode
    int vbs = 4;                      // #VBS: bits per sample
    int bdr = 0;                      // #BDR: port rate in units of 2400 bit/s (0: autobaud)
    int vsp = 0;                      // #VSP, +VSD: silence period, tenths of a second
    int vsd = 0;                      // #VSD
    int vss = 0;                      // #VSS
    int vls = 0;                      // #VLS: the voice device
    int vbt = 12;                     // #VBT: tone length, tenths of a second
    int vrn = 10;                     // #VRN: seconds to wait for ringback after dialling
    int sdr = 0;                      // -SDR: distinctive-ring report mask
    int cid = 0;                      // #CID, +VCID: 0 off, 1 formatted caller ID, 2 in hex
    int vsm = 0;                      // +VSM: the method's number (0: none)
    int vsm_rate = 0;                 // +VSM: samples a second
    double vsm_bytes = 0;             // +VSM: data a second; 0: the "#" set's #VBS rate
    int vsd_sensitivity = 128;        // +VSD (its period is #VSP's vsp)
    int ifc_dte = 2, ifc_dce = 2;     // +IFC: flow control each way, 2 RTS/CTS
    int vtd = 100;                    // +VTD: tone length, hundredths of a second
    std::array<uint8_t, 256> sreg{};  // S registers; S30 is also +VIT

    Settings() {
        sreg[2] = 43;  // escape character
        sreg[3] = 13;  // CR
        sreg[4] = 10;  // LF
        sreg[5] = 8;   // backspace
        sreg[6] = 2;
        sreg[7] = 50;
        sreg[8] = 2;
        sreg[9] = 6;
        sreg[10] = 14;
        sreg[11] = 95;
        sreg[12] = 50;
    }
    void reset() { *this = Settings(); }
    bool voice() const { return cls == 8; }
    // Voice data bytes per second: +VSM's method, or #VBS bits at the "#" set's
    // sample rate (7,200 a second, the formats' table's Rockwell row).
    double voice_rate() const {
        return vsm_bytes > 0 ? vsm_bytes : kRockwellVoiceFormat.sample_rate * vbs / 8.0;
    }
};

// The line: off-hook after ATA, ATDT or ATH1; `answered` stays set for the rest of the run (no
// second call rings).
struct Hook {
    bool off_hook = false;
    bool answered = false;

    // On-hook: voice mode and the port rate end with the call (#CLS=0, #BDR=0).
    void hang_up(Settings& s) {
        off_hook = false;
        s.cls = 0;
        s.bdr = 0;
    }
};

}  // namespace modemsim
