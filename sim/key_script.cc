#include "key_script.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace modemsim {

namespace {
// The touch-tone keys, and the events of a caller who goes: busy tone, dial tone, silence, the
// loop current broken, a handset lifted.
constexpr const char* kScriptCodes = "0123456789*#ABCDbdqslH";
}  // namespace

bool parse_key_script(std::string_view script, std::vector<KeyItem>& items) {
    items.clear();
    while (!script.empty()) {
        size_t start = script.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        script.remove_prefix(start);
        std::string_view item = script.substr(0, script.find(' '));
        script.remove_prefix(item.size());
        KeyItem k;
        if (item == "-") {
            items.push_back(k);
            continue;
        }
        std::string_view keys = item.substr(0, item.find('@'));
        if (keys.size() < item.size()) {
            std::string when(item.substr(keys.size() + 1));
            char* end = nullptr;
            errno = 0;
            k.at = std::strtod(when.c_str(), &end);
            if (when.empty() || errno != 0 || end != when.c_str() + when.size() ||
                !std::isfinite(k.at) || k.at < 0)
                return false;
        }
        if (keys.empty()) return false;
        for (char c : keys)
            if (c == '\0' || !std::strchr(kScriptCodes, c)) return false;
        k.keys = keys;
        items.push_back(k);
    }
    return !items.empty();
}

void KeyScript::start(double now) {
    next_at_ = -1;
    if (item_ >= items_.size()) return;
    if (items_[item_].keys.empty()) {  // "-": this playback goes by
        ++item_;
        return;
    }
    next_at_ = now + items_[item_].at;
}

void KeyScript::stop() { next_at_ = -1; }

char KeyScript::due(double now) {
    if (next_at_ < 0 || now < next_at_) return 0;
    const std::string& keys = items_[item_].keys;
    char key = keys[key_++];
    if (key_ < keys.size()) {
        next_at_ += kGap;
        return key;
    }
    ++item_;
    key_ = 0;
    next_at_ = -1;
    return key;
}

}  // namespace modemsim
