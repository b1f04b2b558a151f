#pragma once

#include <string>
#include <vector>

#include "CameraSettings.h"

// Takes a camera's secrets out of the text that leaves the relay: why a
// camera failed comes from the reading interface and may quote its URL.
// Credentials (the user and password given, and those written in the URL,
// as written and decoded, and any "user:password@" of a URL) become "***"
// everywhere; certificate fingerprints (which a pin names) are kept for the
// operator's log, since pinning needs them, and taken out of what viewers
// see.
class SecretMask {
public:
    explicit SecretMask(const CameraSettings& camera);

    std::string ForLog(std::string text) const;
    std::string ForViewer(std::string text) const;

private:
    std::vector<std::string> secrets;  // longest first, so that one inside another goes whole
};
