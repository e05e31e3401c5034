// The owner's access code for messages by phone, read from its file
// (--remote-code-file): never from the command line, where every user of
// the machine can read it.
//
// The file holds one line: 4 to 8 digits (a line break after them, or not).
// It must be a regular file, not a link, owned by the user the program runs
// as (or by root), and readable by its owner alone: no access for the group
// or others (mode 0600 or 0400). Anything else is refused.
//
// Failure contract: a refused or unreadable file gives one console line
// naming the file and why, and false; the call then goes on without
// messages by phone. The code itself is never printed.
#pragma once

#include <string>

// Reads the code at path into *code. False (after one console line) when
// the file is refused.
bool read_remote_code(const char* path, std::string* code);
