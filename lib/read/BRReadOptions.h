#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The options of one source of the reading interface, each checked as it is
// set (nilo_options_set is the only way in; nilo-grab, nilo-relay and the
// Python binding all come through here). A refused key or value leaves the
// options as they were and says why in one line that names it.
class BRReadOptions {
public:
    struct Settings {
        int32_t connectMs = 10000;  // the whole open, up to the final response's header
        int32_t readMs = 5000;      // one nilo_next's wait
        int32_t stallMs = 30000;    // no byte for this long fails the source; 0: never
        bool reconnect = false;
        bool newest = false;
        int64_t pollMs = 0;                    // 0: not a snapshot URL
        uint32_t maxPart = 16 * 1024 * 1024;   // bytes
        // ca-file and pin replace the environment's NILO_CA_FILE and
        // NILO_TLS_PIN when either is given.
        bool trustGiven = false;
        std::string caFile;
        std::string pins;  // entries separated by blanks
        bool userGiven = false;
        std::string user;
        bool passwordGiven = false;
        std::string password;
        std::vector<std::string> headers;  // "Name: value", in the order given
    };

    static constexpr uint32_t kMostPart = 256u * 1024 * 1024;
    static constexpr int64_t kMostMilliseconds = 86400000;  // a day
    static constexpr size_t kMostText = 4096;               // any one value
    static constexpr size_t kMostHeaders = 32;

    // True when taken; otherwise Reason() says why.
    bool Set(std::string_view key, std::string_view value);
    const std::string& Reason() const { return reason; }
    const Settings& Values() const { return settings; }

    // What no single key can check: credentials beside an Authorization
    // header. Empty when the settings go together.
    static std::string Conflict(const Settings& settings);
    // Whether a header's value is a secret that logs show masked.
    static bool SecretHeader(std::string_view name);

private:
    bool Refuse(std::string_view key, const std::string& why);

    Settings settings;
    std::string reason;
};
