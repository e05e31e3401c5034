// For tests of the driver: how it reads the modem-status lines (TIOCMGET by
// default), so that a test can play a modem whose DSR falls on a device that
// has no such lines (a pseudo-terminal).
#pragma once

namespace platform {

// Stores the TIOCM_ bits of fd's lines in *bits; returns 0, or -1 when the
// device has no modem-status lines.
using ModemStatusReader = int (*)(int fd, int* bits);

// Sets the reader for ports opened from now on; null puts TIOCMGET back.
void set_modem_status_reader(ModemStatusReader reader);

}  // namespace platform
