#pragma once

#include <optional>
#include <string>

#include "CameraConfig.h"
#include "nilo.hpp"

// A camera's settings as the reading interface's options (nilo_read.h):
// reconnect, stall-timeout, poll for --every, user and password, pin,
// ca-file and header lines. NILO_TLS_PIN and NILO_CA_FILE apply each where
// the settings give no pin or no ca-file of their own (the interface reads
// neither variable once either option is set).
class SourceOptions {
public:
    // Without --stall a source that sends nothing for this long has failed,
    // as a silent peer did before the reading interface.
    static constexpr int kDefaultStallMs = 60000;

    struct Problem {
        std::string reason;  // empty: the options were made
        CameraConfig::Key key = CameraConfig::Key::Url;
    };

    // `password`: the one to send, where there is one.
    static Problem Make(const CameraConfig& camera, const std::optional<std::string>& password, nilo::Options& options);
};
