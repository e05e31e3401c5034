#include "answering/remote_code.h"

#include "messages/code_entry.h"
#include "platform/private_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

bool refuse(const char* path, const std::string& why) {
    std::cout << "The remote code file " << path << " is refused (" << why
              << "): no messages by phone in this call" << std::endl;
    return false;
}

}  // namespace

bool read_remote_code(const char* path, std::string* code) {
    code->clear();
    std::string why;
    int fd = platform::open_private_file(path, &why);
    if (fd < 0) return refuse(path, why);
    char text[kMaxCodeDigits + 3];
    ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n < 0) return refuse(path, std::strerror(errno));
    size_t len = size_t(n);
    if (len > 0 && text[len - 1] == '\n') --len;
    if (len > 0 && text[len - 1] == '\r') --len;
    bool digits = len >= kMinCodeDigits && len <= kMaxCodeDigits;
    for (size_t i = 0; digits && i < len; ++i) digits = text[i] >= '0' && text[i] <= '9';
    if (!digits)
        return refuse(path, "it must hold one line of " + std::to_string(kMinCodeDigits) + " to " +
                                std::to_string(kMaxCodeDigits) + " digits");
    code->assign(text, len);
    std::memset(text, 0, sizeof text);
    return true;
}
