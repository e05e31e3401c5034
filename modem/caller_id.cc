#include "modem/caller_id.h"

#include "platform/printable.h"

#include <cstring>

namespace {

bool is_tag_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool same_tag(const char* tag, int length, const char* known) {
    if (int(std::strlen(known)) != length) return false;
    for (int i = 0; i < length; ++i) {
        char c = tag[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != known[i]) return false;
    }
    return true;
}

// Copies the value into a field of `size` bytes (its terminator included).
// The value goes onto the console and into the record, so it is kept
// printable (platform/printable.h).
void store(char* field, int size, const char* value, int length) {
    if (length > size - 1) length = size - 1;
    for (int i = 0; i < length; ++i) field[i] = printable(value[i]);
    field[length] = '\0';
}

}  // namespace

bool CallerIdReader::take(char byte) {
    if (byte == '\r' || byte == '\n') {
        bool was_error = error_;
        end_line();
        return error_ && !was_error;
    }
    if (length_ == kMaxLine) return false;
    line_[length_++] = byte;
    line_[length_] = '\0';
    if (length_ == 1) {
        tag_line_ = false;
        return false;
    }
    // A tag line so far: letters, then perhaps spaces, then "=".
    if (!tag_line_ && byte == '=') {
        int i = 0;
        while (i < length_ - 1 && is_tag_char(line_[i])) ++i;
        int tag_end = i;
        while (i < length_ - 1 && line_[i] == ' ') ++i;
        tag_line_ = tag_end > 0 && i == length_ - 1;
    }
    return false;
}

void CallerIdReader::forget() {
    caller_ = CallerId{};
    new_report_ = false;
}

void CallerIdReader::end_line() {
    int length = length_;
    length_ = 0;
    tag_line_ = false;
    line_[length] = '\0';
    if (length == 0) return;
    if (std::strcmp(line_, "ERROR") == 0) {
        error_ = true;
        return;
    }
    int i = 0;
    while (i < length && is_tag_char(line_[i])) ++i;
    int tag_length = i;
    while (i < length && line_[i] == ' ') ++i;
    if (tag_length == 0 || i == length || line_[i] != '=') return;
    ++i;
    while (i < length && line_[i] == ' ') ++i;
    int end = length;
    while (end > i && line_[end - 1] == ' ') --end;
    const char* value = line_ + i;
    int value_length = end - i;

    struct Field {
        const char* tag;
        char* field;
        int size;
    } fields[] = {
        {"DATE", caller_.date, int(sizeof caller_.date)},
        {"TIME", caller_.time, int(sizeof caller_.time)},
        {"NMBR", caller_.number, int(sizeof caller_.number)},
        {"NAME", caller_.name, int(sizeof caller_.name)},
    };
    for (Field& f : fields) {
        if (!same_tag(line_, tag_length, f.tag)) continue;
        if (new_report_) forget();  // the first tag of a new report
        store(f.field, f.size, value, value_length);
        ++tags_;
        return;
    }
}

const char* caller_number_text(const CallerId& caller) {
    if (std::strcmp(caller.number, "P") == 0) return "private";
    if (caller.number[0] == '\0' || std::strcmp(caller.number, "O") == 0) return "unknown";
    return caller.number;
}
