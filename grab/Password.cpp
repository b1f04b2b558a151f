#include "Password.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "StopSignal.h"
#include "Terminal.h"

bool Password::FromFile(const std::string& name, std::string& password, std::string& reason) {
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        reason = "cannot read the password file " + name + ": " + std::strerror(errno);
        return false;
    }
    password.clear();
    char c = 0;
    while (file.get(c) && c != '\n') {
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

Password::Found Password::For(const CameraConfig& camera, bool mayAsk, const std::string& prompt, std::string& password,
                              std::string& reason) {
    if (camera.passwordFile) return FromFile(*camera.passwordFile, password, reason) ? Found::Yes : Found::Failed;
    // Empty counts as not set: the library takes no empty password either.
    if (const char* variable = std::getenv("NILO_PASSWORD"); variable != nullptr && *variable != '\0') {
        password = variable;
        return Found::Yes;
    }
    if (!camera.user) return Found::None;
    if (!mayAsk || !Terminal::IsTerminal(0)) {
        reason = "a user needs a password: NILO_PASSWORD, a password file" +
                 std::string(mayAsk ? ", or a terminal to ask on" : "") + " (none here)";
        return Found::Failed;
    }
    if (!Terminal::ReadSecret(prompt, password, kLimit)) {
        if (StopSignal::Requested()) return Found::Stopped;
        reason = "no password was read";
        return Found::Failed;
    }
    return Found::Yes;
}
