#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// One camera's settings, and the reader of the configuration file that
// gives many cameras, one table each:
//
//     [cameras.front]
//     url = "http://192.168.1.64/video.mjpg"
//     user = "viewer"
//     password-file = "/etc/cameras/front.pw"
//     keep = "7d"
//
// The command line gives the defaults; a key in a table replaces its
// default for that camera. Programs differ in the keys they take (a relay
// has no use for file names): the caller names the keys it takes and those
// it skips without a word; any other known key is refused, so that a
// setting that would do nothing never passes unnoticed.

// The keys of a camera table.
enum class CameraKey {
    Url,
    User,
    PasswordFile,
    Pin,
    CaFile,
    Header,
    Every,
    Fps,
    Reconnect,
    Stall,
    Dir,
    Name,
    Output,
    Segment,
    Keep,
    MaxSize,
    MinFree,
};

// A set of keys, one bit each.
using CameraKeys = std::uint32_t;
constexpr CameraKeys CameraKeyBit(CameraKey key) { return CameraKeys{1} << static_cast<int>(key); }

class CameraConfig {
public:
    using Key = CameraKey;
    static constexpr int kKeyCount = static_cast<int>(Key::MinFree) + 1;

    using Keys = CameraKeys;
    static constexpr Keys Bit(Key key) { return CameraKeyBit(key); }
    // What every program that reads a camera takes.
    static constexpr Keys kReadingKeys =
        CameraKeyBit(Key::Url) | CameraKeyBit(Key::User) | CameraKeyBit(Key::PasswordFile) | CameraKeyBit(Key::Pin) |
        CameraKeyBit(Key::CaFile) | CameraKeyBit(Key::Header) | CameraKeyBit(Key::Every) | CameraKeyBit(Key::Fps) |
        CameraKeyBit(Key::Reconnect) | CameraKeyBit(Key::Stall);
    // What only a program that saves the pictures takes.
    static constexpr Keys kRecordingKeys =
        CameraKeyBit(Key::Dir) | CameraKeyBit(Key::Name) | CameraKeyBit(Key::Output) | CameraKeyBit(Key::Segment) |
        CameraKeyBit(Key::Keep) | CameraKeyBit(Key::MaxSize) | CameraKeyBit(Key::MinFree);
    static constexpr Keys kAllKeys = kReadingKeys | kRecordingKeys;

    // What the calling program takes from the file.
    struct Rules {
        std::string program;       // how messages name it
        Keys accepted = kAllKeys;  // taken
        Keys ignored = 0;          // known, and skipped without a word
        // Checks the text of an accepted key further (a file-name pattern,
        // say): why it is wrong, or an empty string.
        std::function<std::string(Key, const std::string&)> checkText;
    };

    // Something wrong in the file: what() is "FILE:LINE: KEY: reason",
    // without the parts that do not apply.
    class Error : public std::runtime_error {
    public:
        Error(const std::string& file, int line, const std::string& key, const std::string& reason);
        const std::string& File() const { return file; }
        int Line() const { return line; }
        const std::string& Key() const { return key; }

    private:
        std::string file;
        int line;
        std::string key;
    };

    std::string camera;  // the table's name, [cameras.NAME]
    std::string url;
    std::optional<std::string> user;
    std::optional<std::string> passwordFile;
    std::vector<std::string> pins;
    std::optional<std::string> caFile;
    std::vector<std::string> headers;  // "Name: value"
    std::string dir = ".";
    std::string name;           // pattern of picture file names; empty: the default naming
    std::string output;         // pattern of segment file names
    double segment = 0;         // seconds; 0: none
    double keep = 0;            // seconds; 0: everything is kept
    std::uint64_t maxSize = 0;  // bytes; 0: no limit
    std::uint64_t minFree = 0;  // bytes; 0: no limit
    double every = 0;           // seconds between two snapshots; 0: a stream
    double fps = 0;             // pictures a second at most; 0: all
    bool reconnect = false;
    double stall = 0;  // seconds; 0: never

    // Sets a key from text as the command line writes it (every key but
    // reconnect, whose text has no form; a list key gets one more entry):
    // why the text is wrong, or an empty string and the key is set.
    std::string Set(Key key, std::string_view text);

    // Where the file set a key: "FILE:LINE: cameras.NAME.KEY", fit to
    // begin a message; empty when the key is the command line's.
    std::string Where(Key key) const;

    // Reads the file. Throws Error.
    static std::vector<CameraConfig> Load(const std::string& path, const CameraConfig& defaults, const Rules& rules);
    // The same from the file's text; `path` names it in messages.
    static std::vector<CameraConfig> Parse(std::string_view text, const std::string& path, const CameraConfig& defaults,
                                           const Rules& rules);

    // The key as the file writes it: "password-file".
    static const char* KeyName(Key key);

private:
    std::string file;                    // where the camera's table is
    std::array<int, kKeyCount> lines{};  // of the keys the file set; 0: the default
};
