#include "messages/phone_messages.h"

#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char kMsg[] = ".msg";
constexpr const char kPlayed[] = ".played";
// The files of one message, moved together; the message itself first.
constexpr const char* kParts[] = {".msg", ".log", ".wav", kRecordSuffix, ".played"};
// answerd's note of a message's format in its log.
constexpr const char kFormatNote[] = "answerd: voice format: ";

bool ends_with(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool there(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool list_phone_messages(const std::string& dir, std::vector<PhoneMessage>* out, std::string* why) {
    out->clear();
    DIR* d = opendir(dir.c_str());
    if (!d) {
        *why = std::strerror(errno);
        return false;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] == '.' || !ends_with(name, kMsg) || name.size() == sizeof kMsg - 1) continue;
        struct stat st;
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        PhoneMessage m;
        m.stem = name.substr(0, name.size() - (sizeof kMsg - 1));
        m.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        m.heard = there(dir + "/" + m.stem + kPlayed);
        out->push_back(m);
    }
    closedir(d);
    std::sort(out->begin(), out->end(), [](const PhoneMessage& a, const PhoneMessage& b) {
        if (a.heard != b.heard) return !a.heard;
        if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
        return a.stem > b.stem;
    });
    return true;
}

std::string phone_copy(const std::string& dir, const std::string& stem, const VoiceFormat& format) {
    std::string path = dir + "/" + kPhoneCopies + "/" + stem + "." + format.name + kMsg;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
    return path;
}

const VoiceFormat& phone_message_format(const std::string& dir, const std::string& stem) {
    const VoiceFormat* found = &rockwell_voice_format();
    platform::InFile log;
    if (!log.open((dir + "/" + stem + ".log").c_str())) return *found;
    // Line by line through a small buffer: only the start of a line that can
    // be the note is kept.
    constexpr size_t kNote = sizeof kFormatNote - 1;
    char line[kNote + 16];
    size_t n = 0;
    bool overlong = false;
    for (int b = log.get();; b = log.get()) {
        if (b < 0 || b == '\n') {
            if (!overlong && n > kNote && std::memcmp(line, kFormatNote, kNote) == 0) {
                size_t end = n;
                if (line[end - 1] == '\r') --end;
                if (const VoiceFormat* f =
                        find_voice_format(std::string_view(line + kNote, end - kNote)))
                    found = f;
            }
            if (b < 0) break;
            n = 0;
            overlong = false;
        } else if (n < sizeof line) {
            line[n++] = char(b);
        } else {
            overlong = true;
        }
    }
    return *found;
}

bool mark_heard(const std::string& dir, const std::string& stem, std::string* why) {
    std::string path = dir + "/" + stem + kPlayed;
    if (there(path)) return true;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

bool set_aside(const std::string& dir, const std::string& stem, std::string* why) {
    std::string aside = dir + "/" + kDeletedFolder;
    if (mkdir(aside.c_str(), 0777) == 0) {
        // In a folder its group may change (answerd's and the inbox's), the
        // group moves files in and out of it too, whatever the umask.
        struct stat made, parent;
        if (stat(dir.c_str(), &parent) == 0 && (parent.st_mode & S_IWGRP) &&
            lstat(aside.c_str(), &made) == 0 && S_ISDIR(made.st_mode))
            chmod(aside.c_str(), (made.st_mode & 07777) | S_IRWXG);
    } else if (errno != EEXIST) {
        *why = std::string("cannot make ") + kDeletedFolder + ": " + std::strerror(errno);
        return false;
    }
    int from = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int to = ::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool moved = false;
    if (from < 0 || to < 0) {
        *why = std::string(kDeletedFolder) + ": " + std::strerror(errno) +
               (errno == ELOOP ? " (a link, not a folder)" : "");
    } else {
        for (const char* part : kParts) {
            std::string name = stem + part;
            // Never over a file set aside before under the same name.
            if (renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) {
                if (part == kParts[0]) moved = true;
            } else if (part == kParts[0]) {
                *why = std::strerror(errno);
                break;
            }
        }
    }
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    return moved;
}
