/*
 * Reads a password as a file's first line, stopping at a newline or the file's end and dropping a
 * trailing carriage return so CRLF line ends work; an empty file gives an empty password.
 */
#include "PasswordFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>

bool PasswordFile::Read(const std::string& name, std::string& password, std::string& reason) {
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        reason = "cannot read the password file " + name + ": " + std::strerror(errno);
        return false;
    }
    password.clear();
    char c = 0;
    while (file.get(c) && c != '\n') {
        // Tested before appending, so exactly kLimit bytes pass and one more is refused.
        if (password.size() == kLimit) {
            reason =
                "the first line of the password file " + name + " is longer than " + std::to_string(kLimit) + " bytes";
            return false;
        }
        password += c;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}
