// What a refused port means, in words: the line that follows each
// "Error #<value> in <call>" line of initport.
#pragma once

#include <cstdint>

// Prints one line naming the port and its device, why the call failed and
// what to do: "COM3 is /dev/ttyS2: no such device — set COM3=/dev/ttyACM0 for
// a USB modem" (with COM3 set already, never a hint to set it). sys_errno is the system's reason for the refusal (errno
// right after it), used where the value alone does not say enough; baud_rate
// the rate that was asked for.
void explain_port_error(const char* name, int err, int sys_errno, uint16_t baud_rate);
