/*
 * Reads camera tables from TOML text into CameraConfig values and checks each key, sharing one
 * per-key setter with the command line. Load reads the file's bytes and hands them to Parse. For
 * each [cameras.NAME] table, Parse copies the caller's defaults, looks each key up in kKeys to
 * find its Kind, and checks it against the caller's Rules. It then stores the value through Set
 * for text forms, or through the same range checks for native TOML numbers. Every problem becomes
 * an Error naming the file, line and key path, and each key set from the file records its line so
 * Where can point back to it.
 */
#include "CameraConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// toml++ is used as headers alone, and its formatters are turned off since nothing here writes
// TOML back out.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "Quantity.h"

namespace {

using Key = CameraConfig::Key;

// How a key's value is written.
enum class Kind {
    Text,      // a string
    List,      // a string, or an array of strings
    Duration,  // Quantity::Seconds, or a number of seconds
    Size,      // Quantity::Bytes, or a whole number of bytes
    Number,    // a number, or its text
    Flag,      // true or false
};

// A key's spelling in the file and the form its value takes.
struct KeyInfo {
    const char* name;
    Kind kind;
};

// In the order of CameraConfig::Key.
constexpr KeyInfo kKeys[CameraConfig::kKeyCount] = {
    {"url", Kind::Text},       {"user", Kind::Text},        {"password-file", Kind::Text}, {"pin", Kind::List},
    {"ca-file", Kind::Text},   {"header", Kind::List},      {"every", Kind::Duration},     {"fps", Kind::Number},
    {"reconnect", Kind::Flag}, {"stall", Kind::Duration},   {"dir", Kind::Text},           {"name", Kind::Text},
    {"output", Kind::Text},    {"segment", Kind::Duration}, {"keep", Kind::Duration},      {"max-size", Kind::Size},
    {"min-free", Kind::Size},
};

// Indexes kKeys by the enum's value, so kKeys must list the keys in exactly the enum's order;
// Parse relies on the same order when it turns a table index back into a Key.
const KeyInfo& Info(Key key) { return kKeys[static_cast<int>(key)]; }

// The names joined with ", ", as "url, user, password-file, ...", for the message on an unknown
// key.
std::string KnownKeys() {
    std::string names;
    for (const KeyInfo& info : kKeys) names += std::string(names.empty() ? "" : ", ") + info.name;
    return names;
}

// Control bytes are those below 0x20, tab included, and DEL; the cast keeps bytes of 0x80 and
// above, as in UTF-8 text, from counting as negative and so being refused.
bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// A camera's name goes into file names ({camera}) and, in a relay, into
// the paths of its resources: nothing that a file system, a shell or a URL
// treats specially, and never a hidden file or "..".
bool CameraName(std::string_view name) {
    // A leading '.' refuses both hidden names and ".." itself; the 64-character cap and the
    // character set keep "front-1" but refuse "a/b", "a b" or an empty name.
    return !name.empty() && name.size() <= 64 && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
           });
}

// "Name: value", with a field name of token characters.
bool HeaderLine(std::string_view line) {
    // A colon at 0 means an empty field name, and npos means there is no colon; the value after
    // the colon is checked only for control bytes, so a tab in it is refused too. For "X-Token:
    // abc" the name "X-Token" passes the token test.
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || HasControl(line)) return false;
    return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

bool StartsWithScheme(std::string_view url) {
    std::string start(url.substr(0, 8));
    std::transform(start.begin(), start.end(), start.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return start.rfind("http://", 0) == 0 || start.rfind("https://", 0) == 0 || start.rfind("file://", 0) == 0;
}

// Text that is long or holds control bytes is not echoed: the message then reads "... not that".
std::string Quoted(std::string_view text) {
    if (HasControl(text) || text.size() > 60) return "that";
    return "\"" + std::string(text) + "\"";
}

// Range checks shared by the text and the number forms.
std::string CheckSeconds(Key key, double seconds, double& into) {
    // Written as a negated test so that NaN is refused as well as 0 and negatives. Segments are
    // capped at 86400 seconds, so "25h" gives 90000 and is refused. `into` is written only on
    // success.
    if (!(seconds > 0)) return "needs a duration above 0";
    if (key == Key::Segment && seconds > 86400) return "needs at most 1d: segments are cut within a day";
    into = seconds;
    return std::string();
}

std::string CheckBytes(Key key, std::uint64_t bytes, std::uint64_t& into) {
    // Only max-size refuses 0; a min-free of 0 stays allowed and means no limit.
    if (key == Key::MaxSize && bytes == 0) return "needs a size above 0";
    into = bytes;
    return std::string();
}

// toml++ counts lines from 1, which keeps 0 free to mean "no line" in Error and in lines.
int LineOf(const toml::source_region& region) { return static_cast<int>(region.begin.line); }

}  // namespace

// Builds the message from the parts present: "cams.toml:12: cameras.front.keep: needs ...", or
// "cams.toml: reason" when the line is 0, and just the reason when the file name is empty.
CameraConfig::Error::Error(const std::string& file_, int line_, const std::string& key_, const std::string& reason)
    : std::runtime_error(
          (file_.empty() ? std::string() : file_ + (line_ > 0 ? ":" + std::to_string(line_) : "") + ": ") +
          (key_.empty() ? std::string() : key_ + ": ") + reason),
      file(file_),
      line(line_),
      key(key_) {}

const char* CameraConfig::KeyName(Key key) { return Info(key).name; }

std::string CameraConfig::Where(Key key) const {
    // A line of 0 means the value came from the defaults, not from this camera's table.
    const int line = lines[static_cast<int>(key)];
    if (line == 0) return std::string();
    return file + ":" + std::to_string(line) + ": cameras." + camera + "." + KeyName(key);
}

// Each Kind has its own branch, and within a branch the key picks the field. On any refusal the
// function returns before storing, so the field keeps its old value.
std::string CameraConfig::Set(Key key, std::string_view text) {
    const KeyInfo& info = Info(key);
    switch (info.kind) {
        case Kind::Text: {
            // Values are not repeated in messages: a URL may hold a password.
            if (text.empty()) return "needs a value";
            if (HasControl(text)) return "holds a control character";
            if (key == Key::Url && !StartsWithScheme(text)) return "needs an http://, https:// or file:// URL";
            std::string value(text);
            // Every Text key has a case here; the default branch only catches keys of other Kinds,
            // which never reach it.
            switch (key) {
                case Key::Url:
                    url = value;
                    break;
                case Key::User:
                    user = value;
                    break;
                case Key::PasswordFile:
                    passwordFile = value;
                    break;
                case Key::CaFile:
                    caFile = value;
                    break;
                case Key::Dir:
                    dir = value;
                    break;
                case Key::Name:
                    name = value;
                    break;
                case Key::Output:
                    output = value;
                    break;
                default:
                    break;
            }
            return std::string();
        }
        case Kind::List:
            // Each call appends one entry, so a list built from several texts grows; Parse clears
            // the default list before the first call.
            if (key == Key::Header) {
                // A header may carry a token: not repeated either.
                if (!HeaderLine(text)) return "needs \"Name: value\" lines";
                headers.emplace_back(text);
            } else {
                // A pin is refused when empty or when it holds spaces, tabs or other control
                // bytes.
                if (text.empty() || text.find_first_of(" \t") != std::string_view::npos || HasControl(text))
                    return "needs a fingerprint without spaces";
                pins.emplace_back(text);
            }
            return std::string();
        case Kind::Duration: {
            const std::optional<double> seconds = Quantity::Seconds(text);
            if (!seconds) return std::string("needs ") + Quantity::kDurationForm + ", not " + Quoted(text);
            // The four Duration keys share this branch; any Duration key other than every, stall
            // and segment lands on keep.
            double& into = key == Key::Every ? every : key == Key::Stall ? stall : key == Key::Segment ? segment : keep;
            return CheckSeconds(key, *seconds, into);
        }
        case Kind::Size: {
            const std::optional<std::uint64_t> bytes = Quantity::Bytes(text);
            if (!bytes) return std::string("needs ") + Quantity::kSizeForm + ", not " + Quoted(text);
            // Any Size key other than max-size stores into minFree.
            return CheckBytes(key, *bytes, key == Key::MaxSize ? maxSize : minFree);
        }
        case Kind::Number: {
            const std::optional<double> number = Quantity::Number(text);
            // Quantity::Number already refuses text above kLargestNumber; this adds the lower
            // bound, so "0" is refused.
            if (!number || !(*number > 0)) return "needs a number above 0, not " + Quoted(text);
            fps = *number;
            return std::string();
        }
        case Kind::Flag:
            // Only the exact lower-case words are taken; "True" or "1" is refused.
            if (text == "true" || text == "false") {
                reconnect = text == "true";
                return std::string();
            }
            return "needs true or false";
    }
    // Reached only if info.kind holds a value outside Kind.
    return std::string();
}

std::vector<CameraConfig> CameraConfig::Load(const std::string& path, const CameraConfig& defaults,
                                             const Rules& rules) {
    // Binary mode passes the bytes unchanged to the TOML parser; errno holds the reason the open
    // failed.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(path, 0, "", std::string("cannot read the file: ") + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path, defaults, rules);
}

std::vector<CameraConfig> CameraConfig::Parse(std::string_view text, const std::string& path,
                                              const CameraConfig& defaults, const Rules& rules) {
    toml::table root;
    try {
        // A syntax error carries its position, which becomes the line of the Error.
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        throw Error(path, LineOf(e.source()), "", std::string(e.description()));
    }

    std::vector<CameraConfig> cameras;
    // The only top-level key allowed is "cameras", and it must be a table of tables, one per
    // camera.
    for (auto&& [topKey, topNode] : root) {
        const std::string top(topKey.str());
        if (top != "cameras")
            throw Error(path, LineOf(topKey.source()), top, "unknown key: the file holds [cameras.NAME] tables");
        const toml::table* tables = topNode.as_table();
        if (tables == nullptr) throw Error(path, LineOf(topKey.source()), top, "needs tables [cameras.NAME]");

        for (auto&& [nameKey, tableNode] : *tables) {
            const std::string where = "cameras." + std::string(nameKey.str());
            const int tableLine = LineOf(nameKey.source());
            if (!CameraName(nameKey.str()))
                throw Error(path, tableLine, where,
                            "a camera's name is letters, digits, '.', '-' and '_' (at most 64), not starting with '.'");
            const toml::table* table = tableNode.as_table();
            if (table == nullptr) throw Error(path, tableLine, where, "needs a table [" + where + "]");

            // Each camera starts as a copy of the command-line defaults; lines is reset so Where
            // reports only the keys this table sets.
            CameraConfig camera = defaults;
            camera.camera = std::string(nameKey.str());
            camera.file = path;
            camera.lines.fill(0);
            for (auto&& [valueKey, node] : *table) {
                const std::string keyName(valueKey.str());
                const std::string keyPath = where + "." + keyName;
                const int line = LineOf(valueKey.source());
                // A linear search over kKeys; turning the matching index back into a Key relies on
                // kKeys following the enum's order.
                const auto found = std::find_if(std::begin(kKeys), std::end(kKeys),
                                                [&](const KeyInfo& info) { return keyName == info.name; });
                if (found == std::end(kKeys))
                    throw Error(path, line, keyPath, "unknown key (the keys: " + KnownKeys() + ")");
                const Key key = static_cast<Key>(found - std::begin(kKeys));
                // ignored is tested first, so a key in both sets is skipped rather than taken.
                if ((rules.ignored & Bit(key)) != 0) continue;
                if ((rules.accepted & Bit(key)) == 0) throw Error(path, line, keyPath, "not used by " + rules.program);

                std::string reason;
                // fail always throws, so the code after a failed type test, such as as_string() on
                // a non-string, is never reached.
                const auto fail = [&](const std::string& why) { throw Error(path, line, keyPath, why); };
                switch (found->kind) {
                    case Kind::Text:
                        if (!node.is_string()) fail("needs a string");
                        reason = camera.Set(key, node.as_string()->get());
                        // The program's own check runs only after Set has accepted and stored the
                        // text.
                        if (reason.empty() && rules.checkText) reason = rules.checkText(key, node.as_string()->get());
                        break;
                    case Kind::List:
                        // The table's list replaces the default one.
                        (key == Key::Pin ? camera.pins : camera.headers).clear();
                        if (node.is_string()) {
                            reason = camera.Set(key, node.as_string()->get());
                        } else if (const toml::array* array = node.as_array()) {
                            for (const toml::node& entry : *array) {
                                if (!entry.is_string()) fail("needs a string or an array of strings");
                                reason = camera.Set(key, entry.as_string()->get());
                                // The first bad entry stops the loop, and its reason is thrown
                                // below.
                                if (!reason.empty()) break;
                            }
                        } else {
                            fail("needs a string or an array of strings");
                        }
                        break;
                    case Kind::Duration:
                        if (node.is_string()) {
                            reason = camera.Set(key, node.as_string()->get());
                        } else if (node.is_number()) {
                            // A bare TOML number means seconds and goes through the same range
                            // check as text; value<double> also converts an integer, so keep =
                            // 3600 is one hour, and value_or(0) yields 0, which CheckSeconds
                            // refuses.
                            double& into = key == Key::Every     ? camera.every
                                           : key == Key::Stall   ? camera.stall
                                           : key == Key::Segment ? camera.segment
                                                                 : camera.keep;
                            reason = CheckSeconds(key, node.value<double>().value_or(0), into);
                        } else {
                            fail(std::string("needs ") + Quantity::kDurationForm);
                        }
                        break;
                    case Kind::Size:
                        if (node.is_string()) {
                            reason = camera.Set(key, node.as_string()->get());
                        } else if (node.is_integer() && node.as_integer()->get() >= 0) {
                            reason = CheckBytes(key, static_cast<std::uint64_t>(node.as_integer()->get()),
                                                key == Key::MaxSize ? camera.maxSize : camera.minFree);
                        } else {
                            fail(std::string("needs ") + Quantity::kSizeForm);
                        }
                        break;
                    case Kind::Number:
                        if (node.is_string()) {
                            reason = camera.Set(key, node.as_string()->get());
                        } else if (node.is_number() && node.value<double>().value_or(0) > 0 &&
                                   node.value<double>().value_or(0) <= Quantity::kLargestNumber) {
                            camera.fps = node.value<double>().value_or(0);
                        } else {
                            fail("needs a number above 0");
                        }
                        break;
                    case Kind::Flag:
                        // Only a TOML boolean is taken; a string such as "true" is refused here.
                        if (!node.is_boolean()) fail("needs true or false");
                        camera.reconnect = node.as_boolean()->get();
                        break;
                }
                if (!reason.empty()) fail(reason);
                // Recorded only once the value is stored, so Where names the line of the key that
                // set it.
                camera.lines[static_cast<int>(key)] = line;
            }
            // A url is required only by programs that accept it; a url in the defaults, from the
            // command line, also satisfies this.
            if ((rules.accepted & Bit(Key::Url)) != 0 && camera.url.empty())
                throw Error(path, tableLine, where, "no url");
            cameras.push_back(std::move(camera));
        }
    }
    // An empty file, or a [cameras] table with no tables under it, ends up here.
    if (cameras.empty()) throw Error(path, 0, "", "no camera: the file needs a table [cameras.NAME] for each");
    return cameras;
}
