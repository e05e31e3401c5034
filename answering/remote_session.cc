#include "answering/remote_session.h"

#include "answering/announcement.h"
#include "answering/phone_greeting.h"
#include "answering/report.h"
#include "messages/greeting_file.h"
#include "messages/phone_messages.h"
#include "modem/events.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <iostream>
#include <vector>

namespace {

// How long the session waits for a key after the menu, before the menu
// once more (and then the end).
constexpr long kMenuWaitMs = 5000;
constexpr int kMenuTimes = 2;
constexpr int kCountPrompts = 10;  // "remote-count-0" to "remote-count-9", then "-more"

class Remote {
public:
    Remote(PhoneLine& line, const std::string& dir, const std::string& prompts, KeyQueue* keys,
           bool announce)
        : line_(line), dir_(dir), prompts_(prompts), announce_(announce) {
        listen_.stop_on_key = true;
        while (keys && !keys->empty()) listen_.keys.push(keys->pop());
    }

    RemoteDone run();

private:
    // Plays a file unless a key waits already; true when a key waits after
    // it. played_: it was played to its end.
    bool play(const std::string& file) {
        played_ = false;
        if (!listen_.keys.empty()) return true;
        listen_.cut = false;
        line_.play(file.c_str(), &listen_);
        played_ = !listen_.cut;
        return !listen_.keys.empty();
    }
    bool prompt(const std::string& name) {
        return play(prompt_file(name, line_.format(), prompts_));
    }
    // The parts one after another, until a key waits.
    bool prompts(const PromptParts& parts) {
        for (const std::string& name : parts)
            if (prompt(name)) return true;
        return false;
    }
    bool announce(const PhoneMessage& m, const RecordedCall& call);
    bool play_message(size_t i);
    // The next key: one that waits, else one that comes within the menu.
    char next_key();
    void act(char key);

    PhoneLine& line_;
    const std::string dir_;
    const std::string prompts_;
    const bool announce_;
    Listen listen_;
    std::vector<PhoneMessage> messages_;
    size_t at_ = 0;
    bool played_ = false;
    bool done_ = false;
    bool gone_ = false;
    RemoteDone result_;
};

bool Remote::play_message(size_t i) {
    PhoneMessage& m = messages_[i];
    std::cout << "Message " << i + 1 << " of " << messages_.size() << ": " << m.stem
              << (m.heard ? "" : " (new)") << std::endl;
    RecordedCall call;
    read_recorded_call(dir_ + "/" + m.stem + kRecordSuffix, &call);
    if (prompt("remote-message") || (announce_ && announce(m, call))) return true;
    // A message filed without its record (by an older answerd): its log's note.
    const VoiceFormat& format = call.format ? *call.format : phone_message_format(dir_, m.stem);
    std::string file = dir_ + "/" + m.stem + ".msg";
    if (&format != &line_.format()) file = phone_copy(dir_, m.stem, line_.format());
    if (file.empty()) {
        std::cout << "Cannot play " << m.stem << " on this line: it was recorded in the "
                  << format.name << " format, this call is in " << line_.format().name << std::endl;
        return prompt("remote-cannot-play");
    }
    bool keyed = play(file);
    if (played_) {
        ++result_.heard;
        std::string why;
        if (!m.heard && !mark_heard(dir_, m.stem, &why))
            std::cout << "Cannot mark " << m.stem << " heard: " << why << std::endl;
        m.heard = true;
    }
    return keyed;
}

bool Remote::announce(const PhoneMessage& m, const RecordedCall& call) {
    std::time_t came = call.answered ? call.answered : std::time_t(m.mtime_ns / 1000000000);
    PromptParts parts = when_parts(came, std::time(nullptr));
    for (std::string& part : caller_parts(call.caller_number)) parts.push_back(std::move(part));
    return prompts(parts);
}

char Remote::next_key() {
    for (int times = 0; times < kMenuTimes; ++times) {
        if (prompt("remote-menu")) break;
        if (line_.await_key(&listen_.keys, kMenuWaitMs)) break;
    }
    return listen_.keys.pop();
}

void Remote::act(char key) {
    if (const char* gone = line_.caller_gone(key)) {
        std::cout << "The caller has gone (" << gone << "): the session ends" << std::endl;
        done_ = gone_ = true;
        return;
    }
    if (!caller_key(key)) return;  // another event: nothing to do
    std::cout << "Key " << key;
    switch (key) {
        case '1': std::cout << ": this message again" << std::endl; return;
        case '2':
            std::cout << ": the next message" << std::endl;
            if (at_ < messages_.size()) ++at_;
            return;
        case '7':
            std::cout << ": the message before" << std::endl;
            if (at_ > 0) --at_;
            return;
        case '5': {
            std::cout << ": a new greeting" << std::endl;
            GreetingDone greeting = record_greeting(line_, prompts_, &listen_);
            if (!greeting.kept.empty()) result_.greeting = greeting.kept;
            done_ = gone_ = greeting.gone;
            return;
        }
        case '9':
        case '#':
            std::cout << ": the end" << std::endl;
            done_ = true;
            return;
        case '3': break;
        default: std::cout << ": no such choice" << std::endl; return;
    }
    if (at_ >= messages_.size()) {
        std::cout << ": no message to delete" << std::endl;
        return;
    }
    std::string why;
    const std::string stem = messages_[at_].stem;
    if (!set_aside(dir_, stem, &why)) {
        std::cout << ": cannot delete " << stem << ": " << why << std::endl;
        prompt("remote-not-deleted");
        return;
    }
    std::cout << ": " << stem << " set aside in " << dir_ << "/" << kDeletedFolder << std::endl;
    ++result_.deleted;
    messages_.erase(messages_.begin() + long(at_));
    prompt("remote-deleted");
}

RemoteDone Remote::run() {
    std::string why;
    if (!list_phone_messages(dir_, &messages_, &why))
        std::cout << "Cannot read the messages in " << dir_ << ": " << why << std::endl;
    size_t fresh = 0;
    for (const PhoneMessage& m : messages_) fresh += m.heard ? 0 : 1;
    std::cout << "Messages by phone: " << messages_.size() << " in " << dir_ << " (" << fresh
              << " new)" << std::endl;
    size_t n = messages_.size();
    if (announce_)
        prompts(count_parts(n, fresh));
    else
        prompt(n < size_t(kCountPrompts) ? "remote-count-" + std::to_string(n)
                                         : "remote-count-more");
    prompt("remote-menu");
    while (!done_) {
        bool keyed;
        if (at_ < messages_.size()) {
            // Heard to its end without a key: on to the next one.
            if (!(keyed = play_message(at_))) {
                ++at_;
                continue;
            }
        } else {
            keyed = prompt("remote-no-more");
        }
        char key = keyed ? listen_.keys.pop() : next_key();
        if (!key) {
            std::cout << "No key after the menu: the session ends" << std::endl;
            break;
        }
        act(key);
    }
    if (gone_) return result_;
    while (!listen_.keys.empty()) listen_.keys.pop();  // nothing more is done
    prompt("remote-goodbye");
    return result_;
}

}  // namespace

RemoteDone remote_session(PhoneLine& line, const std::string& dir, const std::string& prompts,
                          KeyQueue* keys, bool announce) {
    return Remote(line, dir, prompts, keys, announce).run();
}

std::string installed_prompts() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, size_t(n)) : std::string("/usr/bin/answer");
    std::string bin = path.substr(0, path.rfind('/'));
    return bin.substr(0, bin.rfind('/')) + "/share/answer/prompts";
}
