/*
 * Finds out which voice command set the modem speaks by asking questions in a fixed order and
 * stopping at the first that settles it. A basic exchange first shows whether the modem answers at
 * all; then its class list decides whether the V.253 question is worth asking, and the Rockwell
 * question comes last. The answers that settled nothing are collected as short summaries, which
 * become the single console line printed when neither set is found.
 */
#include "modem/probe.h"

#include "modem/modem.h"
#include "serial/serial.h"

#include <cstdio>
#include <iostream>
#include <string_view>

namespace {

// A class number ("8", "2.0"): its whole part, or -1 when it is not one.
int class_number(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // "2.0" becomes "2"; without a dot, find gives npos and the whole text stays.
    s = s.substr(0, s.find('.'));
    // Three digits at most keep the sum below 1000, so it cannot overflow.
    if (s.empty() || s.size() > 3) return -1;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Whether a "+FCLASS=?" list ("0,1,2,8", "(0,1,1.0,2,2.0,8)", "0-2,8")
// holds class 8.
bool lists_class_8(std::string_view list) {
    // Brackets separate items just as commas do, and the empty items this yields count as no
    // class. In "0-2,8" the first item spans 0 to 2 and fails, then "8" is both low and high and
    // matches.
    while (!list.empty()) {
        size_t end = list.find_first_of(",()");
        std::string_view item = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        size_t dash = item.find('-');
        int low = class_number(item.substr(0, dash));
        int high = dash == std::string_view::npos ? low : class_number(item.substr(dash + 1));
        if (low >= 0 && low <= 8 && 8 <= high) return true;
    }
    return false;
}

}  // namespace

void summarize_listing(const Listing& answer, char* out, size_t size) {
    if (size == 0) return;
    if (answer.error) {
        std::snprintf(out, size, "ERROR");
        return;
    }
    if (answer.count == 0) {
        std::snprintf(out, size, "%s", answer.ok ? "OK" : "no answer");
        return;
    }
    size_t used = 0;
    out[0] = '\0';
    constexpr int kShown = 3;
    for (int i = 0; i < answer.count && i < kShown && used < size; ++i) {
        // snprintf returns the untruncated length, so used can pass size; the loop condition and
        // the check below then keep size - used from wrapping around.
        int n = std::snprintf(out + used, size - used, "%s%s", i ? " " : "", answer.lines[i]);
        if (n < 0) return;
        used += size_t(n);
    }
    // With a count of 5 and 2 dropped, the text ends in "(7 lines)".
    if (answer.count > kShown && used < size)
        std::snprintf(out + used, size - used, " ... (%d lines)", answer.count + answer.dropped);
}

Spoken probe_modem(int16_t commid, Listing* vsm) {
    bool streamed;
    bool answered = commout_line(commid, "AT", &streamed) != kResultNone;
    // Voice data streaming past: a modem left in reception (as v253_ask_modem).
    if (!answered && streamed) return Spoken::silent;
    // Asked even after an answer to AT, since the later questions rely on answers in words.
    if (commout_line(commid, "ATV1") != kResultNone) answered = true;
    if (!answered) return Spoken::silent;
    Listing classes;
    ask(commid, "AT+FCLASS=?", &classes);
    bool voice_class = false;
    for (int i = 0; i < classes.count; ++i)
        if (lists_class_8(classes.line(i))) voice_class = true;
    char said[400];
    int used = 0;
    auto note = [&](const char* question, const Listing& answer) {
        char summary[200];
        summarize_listing(answer, summary, sizeof summary);
        int n = std::snprintf(said + used, sizeof said - size_t(used), "%s%s %s", used ? "; " : "",
                              question, summary);
        // On truncation used stops at 399, so the next note still has room for its terminating
        // NUL.
        if (n > 0) used = used + n < int(sizeof said) ? used + n : int(sizeof said) - 1;
    };
    note("AT+FCLASS=?", classes);
    if (voice_class && !classes.error) {
        commout(commid, "AT+FCLASS=8");
        ask(commid, "AT+VSM=?", vsm);
        // An OK without any methods is not enough; the Rockwell question then follows.
        if (vsm->ok && vsm->count > 0) return Spoken::v253;
        note("AT+VSM=?", *vsm);
    }
    Listing rockwell;
    ask(commid, "AT#CLS=?", &rockwell);
    if (rockwell.ok) return Spoken::rockwell;
    note("AT#CLS=?", rockwell);
    const char* name;
    const char* path;
    port_name(commid, &name, &path);
    std::cout << "The modem on " << name << " speaks no voice command set (" << said << ")"
              << std::endl;
    return Spoken::none;
}
