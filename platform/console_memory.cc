// Keyboard over memory: see memory_line.h.
#include "platform/console.h"
#include "platform/memory_line.h"

namespace {
int g_key = -1;
}

namespace platform {
void memory_keys_press(int key) { g_key = key; }
ConsoleSession::ConsoleSession() {
    g_key = -1;
    (void)outer_;
    (void)restore_;
    (void)saved_;
}
ConsoleSession::~ConsoleSession() {}
}  // namespace platform

int kbhit() { return g_key >= 0; }

int getch() {
    int k = g_key;
    g_key = -1;
    return k;
}
