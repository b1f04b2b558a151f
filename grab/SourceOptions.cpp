/*
 * Turns a camera's settings into the reading interface's options one at a time. `key` always names
 * the setting being applied, so the first nilo::Error comes back with the key to blame. An empty
 * Problem means every option was set.
 */
#include "SourceOptions.h"

#include <cmath>
#include <cstdlib>

namespace {

using Key = CameraConfig::Key;

std::string Milliseconds(double seconds) { return std::to_string(std::llround(seconds * 1000)); }

const char* Environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

SourceOptions::Problem SourceOptions::Make(const CameraConfig& camera, const std::optional<std::string>& password,
                                           nilo::Options& options) {
    Key key = Key::Url;
    try {
        if (camera.reconnect) options.set("reconnect", "1");
        key = Key::Stall;
        // Values are floored at 1 ms, because 0.0004 s would otherwise round to "0".
        options.set("stall-timeout",
                    camera.stall > 0 ? Milliseconds(std::max(camera.stall, 0.001)) : std::to_string(kDefaultStallMs));
        key = Key::Every;
        if (camera.every > 0) options.set("poll", Milliseconds(std::max(camera.every, 0.001)));
        key = Key::User;
        if (camera.user) options.set("user", *camera.user);
        key = Key::PasswordFile;
        if (password) options.set("password", *password);
        key = Key::Pin;
        // Each pin, and later each header line, is set by a call of its own, one after another.
        for (const std::string& pin : camera.pins) options.set("pin", pin);
        key = Key::CaFile;
        if (camera.caFile) options.set("ca-file", *camera.caFile);
        // One of the two given: the variable of the other still counts.
        if (!camera.pins.empty() && !camera.caFile) {
            // Still under the CaFile key, so an error here is blamed on ca-file.
            if (const char* file = Environment("NILO_CA_FILE")) options.set("ca-file", file);
        }
        // Switched back so that an error from NILO_TLS_PIN is blamed on pin.
        key = Key::Pin;
        if (camera.pins.empty() && camera.caFile) {
            if (const char* pins = Environment("NILO_TLS_PIN")) options.set("pin", pins);
        }
        key = Key::Header;
        for (const std::string& line : camera.headers) options.set("header", line);
    } catch (const nilo::Error& e) {
        return {e.reason(), key};
    }
    return {};
}
