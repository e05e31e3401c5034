// The receive loop of a recording, on its own so that it can be driven
// directly (the fuzz target feeds it arbitrary modem streams).
#pragma once

#include <cstdint>

// Creates filename and writes the voice data the modem sends into it until an
// event or a key; returns the stop code. The file is closed on return and on
// every exception.
int receive_voice(int16_t commid, const char* filename);
