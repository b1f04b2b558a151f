#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "CameraConfig.h"
#include "PasswordFile.h"

// Where a camera's password comes from: the first line of its password
// file, else NILO_PASSWORD, else (for a camera with a user) a prompt on the
// terminal. Never the command line, where other users see it.
class Password {
public:
    // The longest password taken from a file or the terminal.
    static constexpr std::size_t kLimit = PasswordFile::kLimit;

    enum class Found { Yes, None, Failed, Stopped };

    // The password for `camera`: Yes with `password` set; None when the
    // camera needs none (no user, no file, no variable); Failed with the
    // reason (a file that cannot be read, a user without any way to get a
    // password: no file, no variable and no terminal, or `mayAsk` false);
    // Stopped when Ctrl-C came during the prompt. `prompt` is what the
    // terminal shows.
    static Found For(const CameraConfig& camera, bool mayAsk, const std::string& prompt, std::string& password,
                     std::string& reason);
};
