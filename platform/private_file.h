// Files that hold a secret (the remote code, a SIP account's password):
// readable by their owner alone, never through a link.
//
// open_private_file() opens path for reading only when it is a regular file,
// not a symbolic link, owned by the user the program runs as (or by root),
// and gives no access at all to the group or to others (mode 0600 or 0400).
// It opens without waiting, so a FIFO at the name cannot hold the program.
//
// Failure contract: -1, with *why set to a short reason for people ("it is a
// link", "owned by another user", "mode 0644: others may read it; chmod 600
// it", an strerror text); nothing is printed. On success the descriptor
// (close-on-exec) is the caller's to close.
#pragma once

#include <string>

namespace platform {

int open_private_file(const char* path, std::string* why);

}  // namespace platform
