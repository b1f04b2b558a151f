/*
 * Tries the password file, then the environment variable, then a terminal prompt, stopping at the
 * first one that applies.
 */
#include "Password.h"

#include <cstdlib>

#include "StopSignal.h"
#include "Terminal.h"

Password::Found Password::For(const CameraConfig& camera, bool mayAsk, const std::string& prompt, std::string& password,
                              std::string& reason) {
    if (camera.passwordFile) return PasswordFile::Read(*camera.passwordFile, password, reason) ? Found::Yes : Found::Failed;
    // Empty counts as not set: the library takes no empty password either.
    if (const char* variable = std::getenv("NILO_PASSWORD"); variable != nullptr && *variable != '\0') {
        password = variable;
        return Found::Yes;
    }
    // With no file, no variable and no user, the camera needs no password.
    if (!camera.user) return Found::None;
    if (!mayAsk || !Terminal::IsTerminal(0)) {
        reason = "a user needs a password: NILO_PASSWORD, a password file" +
                 std::string(mayAsk ? ", or a terminal to ask on" : "") + " (none here)";
        return Found::Failed;
    }
    if (!Terminal::ReadSecret(prompt, password, kLimit)) {
        // A read cut short by Ctrl-C is a stop, not a failure.
        if (StopSignal::Requested()) return Found::Stopped;
        reason = "no password was read";
        return Found::Failed;
    }
    return Found::Yes;
}
