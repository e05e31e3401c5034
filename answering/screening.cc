#include "answering/screening.h"

#include "platform/printable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

// Odd lines named one by one at the start; the rest are counted.
constexpr int kOddReported = 5;

// An entry's number, separators dropped: what is compared.
constexpr int kMaxDigits = kMaxCallerText;

// Longer lines cannot hold an entry (a number is at most kMaxDigits): they
// are odd, whatever their end says.
constexpr int kMaxLine = 200;

// The lines of a file, through one read buffer and one line buffer.
class LineReader {
public:
    LineReader() = default;
    ~LineReader() {
        if (fd_ >= 0) close(fd_);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // 0, or the errno of why path cannot be read. A FIFO or a device planted
    // at the name is refused without waiting on it (O_NONBLOCK, then only a
    // plain file is read).
    int open_file(const char* path) {
        fd_ = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return errno;
        struct stat st;
        if (fstat(fd_, &st) < 0) return errno;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return ENODEV;
        return 0;
    }

    // The next line, without its end: false at the end of the file, or with
    // *error set when a read failed. *too_long: the line had more than
    // kMaxLine characters (line holds the first of them).
    bool next(const char** line, bool* too_long, int* error) {
        int length = 0;
        bool any = false;
        *too_long = false;
        for (;;) {
            if (pos_ == end_) {
                ssize_t n = read(fd_, buffer_, sizeof buffer_);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    *error = errno;
                    return false;
                }
                if (n == 0) break;
                pos_ = 0;
                end_ = int(n);
            }
            any = true;
            // A line at a time, not a byte: the list may be long, and the
            // caller waits for the look at the ring.
            const char* from = buffer_ + pos_;
            int left = end_ - pos_;
            const char* nl = static_cast<const char*>(std::memchr(from, '\n', size_t(left)));
            int part = nl ? int(nl - from) : left;
            int take = part < kMaxLine - length ? part : kMaxLine - length;
            std::memcpy(line_ + length, from, size_t(take));
            length += take;
            if (take < part) *too_long = true;
            pos_ += part;
            if (nl) {
                ++pos_;
                break;
            }
        }
        line_[length] = '\0';
        *line = line_;
        ++number_;
        return any;
    }

    long line_number() const { return number_; }

private:
    int fd_ = -1;
    char buffer_[65536];
    int pos_ = 0;
    int end_ = 0;
    char line_[kMaxLine + 1];
    long number_ = 0;
};

enum class Kind { nothing, number, prefix, private_caller, unknown_caller, odd };

struct Entry {
    Kind kind = Kind::nothing;
    char digits[kMaxDigits + 1];  // number and prefix: '+' and digits
    int length = 0;               // of digits
    const char* text = nullptr;   // the entry as written (in the reader's line)
    int text_length = 0;
};

bool is_separator(char c) { return c == ' ' || c == '-' || c == '.' || c == '(' || c == ')'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool same_word(const char* text, int length, const char* word) {
    if (int(std::strlen(word)) != length) return false;
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// Copies for the console, kept printable (platform/printable.h); a longer
// text is cut.
void copy_printable(char (&out)[kMaxEntryText + 1], const char* text, int length) {
    if (length > kMaxEntryText) length = kMaxEntryText;
    for (int i = 0; i < length; ++i) out[i] = printable(text[i]);
    out[length] = '\0';
}

Entry parse_entry(const char* line, bool too_long) {
    Entry e;
    int length = 0;
    while (line[length] && line[length] != '#') ++length;
    int start = 0;
    while (start < length && is_blank(line[start])) ++start;
    while (length > start && is_blank(line[length - 1])) --length;
    if (start == length && !too_long) return e;
    const char* text = line + start;
    length -= start;
    e.text = text;
    e.text_length = length;
    e.kind = Kind::odd;
    if (too_long) return e;
    if (same_word(text, length, "private")) {
        e.kind = Kind::private_caller;
        return e;
    }
    if (same_word(text, length, "unknown")) {
        e.kind = Kind::unknown_caller;
        return e;
    }
    bool prefix = text[length - 1] == '*';
    int digits = 0, end = prefix ? length - 1 : length;
    for (int i = 0; i < end; ++i) {
        char c = text[i];
        if (is_separator(c)) continue;
        bool plus_first = c == '+' && digits == 0;
        if (!(c >= '0' && c <= '9') && !plus_first) return e;
        if (digits == kMaxDigits) return e;
        e.digits[digits++] = c;
    }
    e.digits[digits] = '\0';
    e.length = digits;
    if (digits == 0 || (digits == 1 && e.digits[0] == '+')) return e;
    e.kind = prefix ? Kind::prefix : Kind::number;
    return e;
}

// The caller's number as the entries are written: separators dropped.
void caller_digits(const CallerId& caller, char (&out)[kMaxDigits + 1]) {
    int n = 0;
    for (const char* p = caller.number; *p && n < kMaxDigits; ++p)
        if (!is_separator(*p)) out[n++] = *p;
    out[n] = '\0';
}

bool matches(const Entry& e, const CallerId& caller, const char* digits) {
    bool withheld = std::strcmp(caller.number, "P") == 0;
    bool no_number = caller.number[0] == '\0' || std::strcmp(caller.number, "O") == 0;
    switch (e.kind) {
        case Kind::private_caller: return withheld;
        case Kind::unknown_caller: return no_number;
        case Kind::number: return std::strcmp(e.digits, digits) == 0;
        case Kind::prefix: return std::strncmp(e.digits, digits, size_t(e.length)) == 0;
        default: return false;
    }
}

void cannot_read(const char* what, const char* path, int error) {
    const char* why = error == ENODEV ? "not a plain file" : std::strerror(error);
    std::cout << "Cannot read the " << what << " " << path << ": " << why << "; it is not used"
              << std::endl;
}

}  // namespace

bool caller_reported(const CallerId& caller) {
    return caller.number[0] || caller.name[0] || caller.date[0] || caller.time[0];
}

bool check_list(const char* path, const char* what) {
    LineReader reader;
    int error = reader.open_file(path);
    const char* line = nullptr;
    bool too_long = false;
    long odd = 0;
    while (!error && reader.next(&line, &too_long, &error)) {
        Entry e = parse_entry(line, too_long);
        if (e.kind != Kind::odd) continue;
        if (++odd > kOddReported) continue;
        char text[kMaxEntryText + 1];
        copy_printable(text, e.text, e.text_length);
        std::cout << "The " << what << " " << path << ", line " << reader.line_number() << ": \""
                  << text << "\" is not a number, a prefix ending in *, private or unknown; skipped"
                  << std::endl;
    }
    if (error) {
        cannot_read(what, path, error);
        return false;
    }
    if (odd > kOddReported)
        std::cout << "The " << what << " " << path << ": " << odd - kOddReported
                  << " more such lines skipped" << std::endl;
    return true;
}

bool find_in_list(const char* path, const char* what, const CallerId& caller,
                  char (&entry)[kMaxEntryText + 1]) {
    if (!caller_reported(caller)) return false;
    char digits[kMaxDigits + 1];
    caller_digits(caller, digits);
    LineReader reader;
    int error = reader.open_file(path);
    const char* line = nullptr;
    bool too_long = false;
    while (!error && reader.next(&line, &too_long, &error)) {
        Entry e = parse_entry(line, too_long);
        if (!matches(e, caller, digits)) continue;
        copy_printable(entry, e.text, e.text_length);
        return true;
    }
    if (error) cannot_read(what, path, error);
    return false;
}

Screened screen_caller(const char* allow_path, const char* block_path, const CallerId& caller) {
    Screened s;
    if (allow_path && find_in_list(allow_path, "allow list", caller, s.entry))
        s.verdict = Verdict::allowed;
    else if (block_path && find_in_list(block_path, "block list", caller, s.entry))
        s.verdict = Verdict::blocked;
    return s;
}
