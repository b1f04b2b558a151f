/*
 * Builds the JSON status document from camera records and writes it to disk at most once per
 * kInterval. Update reads the clock and lets Json build the text. It writes that text to the path
 * with .tmp appended, closes the file and renames it over the path. A failure removes the
 * temporary file and is reported only when failing is not already set. The failing flag clears on
 * the next success.
 */
#include "StatusFile.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "CivilTime.h"
#include "GrabFile.h"

namespace {

// A JSON string. Valid UTF-8 passes; a byte that is not (a server's text
// may hold anything) becomes U+FFFD, so that the document always parses.
std::string Quote(const std::string& text) {
    std::string quoted = "\"";
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else if (c < 0x80) {
            quoted += static_cast<char>(c);
        } else {
            // The lead byte gives the sequence length, and the loop below requires each following
            // byte to be 10xxxxxx. For é, C3 A9, the length is 2 and A9 & 0xC0 is 0x80, so both
            // bytes are copied; a lone 0x80 gets length 0.
            const std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
            bool valid = length != 0 && at + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k)
                valid = (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80;
            if (valid) {
                quoted.append(text, at, length);
                // One less than the length, because the loop's own increment steps past the last
                // byte.
                at += length - 1;
            } else {
                quoted += "\\ufffd";
            }
        }
    }
    return quoted + "\"";
}

std::string When(WallClock::Time time) {
    const std::tm fields = CivilTime::Split(time, true);
    char text[96];
    // std::tm counts years from 1900 and months from 0 and holds no milliseconds, which come from
    // the time separately.
    std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  CivilTime::Milliseconds(time));
    return text;
}

}  // namespace

StatusFile::StatusFile(std::filesystem::path path_, WallClock& clock_, Say say_)
    : path(std::move(path_)), clock(clock_), say(std::move(say_)) {}

std::string StatusFile::Json(const std::vector<Camera>& cameras, WallClock::Time updated) {
    std::string json = "{\"updated\": " + When(updated) + ", \"cameras\": {";
    for (std::size_t k = 0; k < cameras.size(); ++k) {
        const Camera& camera = cameras[k];
        json += (k == 0 ? "\n  " : ",\n  ") + Quote(camera.name) + ": {\"state\": " + Quote(camera.state) +
                ", \"parts\": " + std::to_string(camera.parts) + ", \"bytes\": " + std::to_string(camera.bytes) +
                ", \"last_picture\": " + (camera.lastPicture ? When(*camera.lastPicture) : "null") +
                ", \"reconnects\": " + std::to_string(camera.reconnects) +
                ", \"last_error\": " + (camera.lastError.empty() ? "null" : Quote(camera.lastError)) + "}";
    }
    return json + (cameras.empty() ? "}}\n" : "\n}}\n");
}

void StatusFile::Update(const std::vector<Camera>& cameras, bool now) {
    const WallClock::Time time = clock.Now();
    // The time >= test means a clock set back before the last write does not hold writes off.
    if (!now && lastWrite && time - *lastWrite < kInterval && time >= *lastWrite) return;
    // Set before the attempt, so a failed write also waits an interval before the next try.
    lastWrite = time;
    const std::string json = Json(cameras, time);
    std::filesystem::path temp = path;
    temp += ".tmp";
    try {
        std::FILE* file = GrabFile::Create(temp);
        try {
            GrabFile::Write(file, json.data(), json.size(), temp.string());
        } catch (...) {
            std::fclose(file);
            throw;
        }
        GrabFile::Close(file, temp.string());
        GrabFile::Rename(temp, path);
        failing = false;
    } catch (const std::exception& e) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        if (!failing) say(std::string("the status file is not written: ") + e.what());
        failing = true;
    }
}
