// When a recording counts the caller as silent: the one home of the silence
// time (the modem's "AT+VSD" period, v253.h) and of the level below which
// the voice data counts as silence (silence_meter.h).
#pragma once

// Seconds of silence after which a V.253 recording ends: told to the modem
// ("AT+VSD=128,50", in tenths), and measured by the program itself in the
// formats it can read, since some modems take the command and never report
// silence.
constexpr int kSilenceSeconds = 5;

// The level below which the voice data counts as silence, in dBm0 (0 dBm0:
// a sine 3.14 dB below the full scale of the coding, G.711's reference).
// Speech is -30 to -10 dBm0 and a telephone line's idle noise -60 to -70;
// 8-bit linear data cannot tell levels much below -42 from its own steps.
constexpr int kSilenceThresholdDbm0 = -40;
