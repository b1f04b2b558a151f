/*
 * Turns a file name pattern into components, one per folder level plus the file name, each a list
 * of elements that are literal text or fields. Format fills the fields from the arrival time split
 * by CivilTime in UTC or local time, the sequence number, the extension and the camera name.
 * Matching runs the other way: MatchPath splits a relative path on '/' and checks each part
 * against its component. MatchComponent does this by recursive backtracking, trying every width
 * where {seq} or {ext} vary. The file name part may also carry a clash suffix "-N".
 */
#include "FileNamePattern.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "CivilTime.h"

namespace {

// These are indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); they are used both to
// write names and to match them.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The test is ASCII only and does not depend on the locale, unlike isalnum.
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Zero-pads to at least `width` digits; a wider value keeps all its digits, for example
// Digits(1234567, 6) gives "1234567".
std::string Digits(long long value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld", width, value);
    return text;
}

// Splits on every '/' and keeps the empty parts. "a//b" gives "a", "", "b"; "" gives a single
// empty part; a trailing '/' gives an empty last part.
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        path.remove_prefix(slash + 1);
    }
}

// Where a clash suffix goes in a file's name: before the extension of its
// last part, or at its end.
std::size_t SuffixAt(std::string_view name) {
    // A dot counts only when it follows the start of the last part. A dot in a folder, or a
    // leading dot as in "a/.x", puts the suffix at the end. For "a/b.jpg" the result is 3.
    const std::size_t start = name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1;
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot <= start ? name.size() : dot;
}

// The name without a clash suffix "-N" (N from 1, no leading zero); empty
// when it has none.
std::string WithoutSuffix(std::string_view name) {
    const std::size_t at = SuffixAt(name);
    std::size_t digits = at;
    while (digits > 0 && IsDigit(name[digits - 1])) --digits;
    // The suffix must have something before its dash, at least one digit and no leading zero.
    // "x-12.jpg" gives "x.jpg"; "x-0.jpg", "-1.jpg" and "x.jpg" give "".
    if (digits == at || digits < 2 || name[digits - 1] != '-' || name[digits] == '0') return std::string();
    return std::string(name.substr(0, digits - 1)) + std::string(name.substr(at));
}

}  // namespace

// The pattern, read one character at a time: plain text, a strftime field
// after '%', or a field name between braces.
std::vector<FileNamePattern::Component> FileNamePattern::Parse(std::string_view text) {
    enum class State { Text, Percent, Brace };
    // Starts with one empty component, so text before the first '/' has a place.
    std::vector<Component> components(1);
    State state = State::Text;
    std::string name;  // Brace: the field name so far
    // Fields carry no text; width 0 marks a field with no fixed digit count.
    const auto add = [&](Field field, int width = 0) { components.back().push_back({field, std::string(), width}); };
    const auto addText = [&](char c) {
        Component& component = components.back();
        // Consecutive characters are merged into a single Text element.
        if (component.empty() || component.back().field != Field::Text) component.push_back({Field::Text, "", 0});
        component.back().text += c;
    };

    if (text.empty()) throw std::invalid_argument("needs a file name");
    for (const char c : text) {
        switch (state) {
            case State::Text:
                if (c == '%') {
                    state = State::Percent;
                } else if (c == '{') {
                    state = State::Brace;
                    name.clear();
                } else if (c == '/') {
                    // Each '/' opens a new component; empty ones are rejected after the loop.
                    components.emplace_back();
                } else if (c == '\\') {
                    throw std::invalid_argument("separates folders with /, not \\");
                } else if (static_cast<unsigned char>(c) < 0x20) {
                    throw std::invalid_argument("holds a control character");
                } else {
                    addText(c);
                }
                break;
            case State::Percent:
                switch (c) {
                    case 'Y':
                        add(Field::Year, 4);
                        break;
                    case 'y':
                        add(Field::Year2, 2);
                        break;
                    case 'm':
                        add(Field::Month, 2);
                        break;
                    case 'd':
                        add(Field::Day, 2);
                        break;
                    case 'j':
                        add(Field::YearDay, 3);
                        break;
                    case 'H':
                        add(Field::Hour, 2);
                        break;
                    case 'M':
                        add(Field::Minute, 2);
                        break;
                    case 'S':
                        add(Field::Second, 2);
                        break;
                    case 'u':
                        add(Field::WeekdayNumber, 1);
                        break;
                    case 'a':
                        add(Field::WeekdayName);
                        break;
                    case 'b':
                        add(Field::MonthName);
                        break;
                    // %F expands to Year, '-', Month, '-', Day, as strftime writes %Y-%m-%d.
                    case 'F':
                        add(Field::Year, 4);
                        addText('-');
                        add(Field::Month, 2);
                        addText('-');
                        add(Field::Day, 2);
                        break;
                    case '%':
                        addText('%');
                        break;
                    default:
                        throw std::invalid_argument(std::string("has %") + c +
                                                    ", which is not one of %Y %y %m %d %j %H %M %S %u %a %b %F %%");
                }
                state = State::Text;
                break;
            case State::Brace:
                if (c != '}') {
                    // The name is checked before the character is appended, so it can reach 17
                    // characters; a further character other than '}' throws.
                    if (c == '{' || c == '/' || name.size() > 16) throw std::invalid_argument("has a { without its }");
                    name += c;
                    break;
                }
                if (name == "seq") {
                    add(Field::Seq, 6);
                } else if (name.rfind("seq:", 0) == 0 && name.size() > 4 && name.size() <= 6 &&
                           std::all_of(name.begin() + 4, name.end(), IsDigit) && std::stoi(name.substr(4)) >= 1 &&
                           std::stoi(name.substr(4)) <= 18) {
                    add(Field::Seq, std::stoi(name.substr(4)));
                } else if (name == "ext") {
                    add(Field::Ext);
                } else if (name == "camera") {
                    add(Field::Camera);
                } else if (name == "ms") {
                    add(Field::Millis, 3);
                } else {
                    throw std::invalid_argument("has {" + name +
                                                "}, which is not one of {seq} {seq:N} (N from 1 to 18) {ext} "
                                                "{camera} {ms}");
                }
                state = State::Text;
                break;
        }
    }
    if (state == State::Percent) throw std::invalid_argument("ends with a lone %");
    if (state == State::Brace) throw std::invalid_argument("has a { without its }");

    // A leading '/' leaves the first component empty; this gets its own message before the general
    // empty check.
    if (components.front().empty() && components.size() > 1)
        throw std::invalid_argument("is relative to the folder: it cannot start with /");
    for (std::size_t k = 0; k < components.size(); ++k) {
        const Component& component = components[k];
        // This catches "a//b" and a trailing '/'.
        if (component.empty()) throw std::invalid_argument("has an empty folder or file name");
        // Only a component that is exactly "." or ".." is refused; "a." passes.
        if (component.size() == 1 && component[0].field == Field::Text &&
            (component[0].text == "." || component[0].text == ".."))
            throw std::invalid_argument("cannot name the folders . or ..");
        for (std::size_t e = 0; e < component.size(); ++e) {
            // {ext} must be the last element of the last component.
            if (component[e].field == Field::Ext && (k + 1 != components.size() || e + 1 != component.size()))
                throw std::invalid_argument("has {ext} before its end: {ext} goes last");
        }
    }
    // The loop above guarantees that the last component is not empty.
    const Element& last = components.back().back();
    // A pattern whose literal text ends in ".tmp" is refused, so the finished names stay apart
    // from the names of files still being written.
    if (last.field == Field::Text && last.text.size() >= 4 && last.text.compare(last.text.size() - 4, 4, ".tmp") == 0)
        throw std::invalid_argument("ends with .tmp, the extension of files being written");
    return components;
}

FileNamePattern::FileNamePattern(std::string_view text, std::string camera_, bool utc_)
    : components(Parse(text)), camera(std::move(camera_)), utc(utc_) {
    // This is checked after Parse, which knows nothing of the camera.
    if (UsesCamera() && camera.empty())
        throw std::invalid_argument("has {camera}, the name of a camera in a --config file");
}

// Only Parse runs here, so a {camera} pattern passes even without a camera name.
std::string FileNamePattern::Check(std::string_view text) {
    try {
        Parse(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return std::string();
}

// The components are built directly: for example, prefix "img", seq 42 and ext "jpg" give
// "img000042.jpg".
FileNamePattern FileNamePattern::Numbered(const std::string& prefix) {
    FileNamePattern pattern;
    pattern.components.resize(1);
    Component& name = pattern.components[0];
    if (!prefix.empty()) name.push_back({Field::Text, prefix, 0});
    name.push_back({Field::Seq, "", 6});
    name.push_back({Field::Text, ".", 0});
    name.push_back({Field::Ext, "", 0});
    return pattern;
}

std::pair<std::string, std::string> FileNamePattern::SplitFolder(std::string_view text) {
    const std::size_t field = text.find_first_of("%{");
    // Slashes of either kind are looked for only before the first field. For
    // "/rec/front/%Y/%H.mjpeg" the first field is at 11 and the slash at 10, which gives
    // "/rec/front" and "%Y/%H.mjpeg". With no field the whole text is searched, so "a/b.jpg" gives
    // "a" and "b.jpg".
    const std::size_t slash = text.find_last_of("/\\", field == std::string_view::npos ? field : field - 1);
    if (field == 0 || slash == std::string_view::npos) return {".", std::string(text)};
    return {slash == 0 ? std::string("/") : std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

std::string FileNamePattern::Format(const Fields& fields, bool temp) const {
    // The time is split once, so every field of a name comes from the same second.
    const std::tm time = CivilTime::Split(fields.arrival, utc);
    std::string name;
    for (const Component& component : components) {
        if (!name.empty()) name += '/';
        for (const Element& element : component) {
            switch (element.field) {
                case Field::Text:
                    name += element.text;
                    break;
                case Field::Year:
                    name += Digits(time.tm_year + 1900LL, 4);
                    break;
                case Field::Year2:
                    name += Digits((time.tm_year + 1900LL) % 100, 2);
                    break;
                case Field::Month:
                    name += Digits(time.tm_mon + 1, 2);
                    break;
                case Field::Day:
                    name += Digits(time.tm_mday, 2);
                    break;
                case Field::YearDay:
                    name += Digits(time.tm_yday + 1, 3);
                    break;
                case Field::Hour:
                    name += Digits(time.tm_hour, 2);
                    break;
                case Field::Minute:
                    name += Digits(time.tm_min, 2);
                    break;
                case Field::Second:
                    name += Digits(time.tm_sec, 2);
                    break;
                case Field::WeekdayNumber:
                    // Sunday's 0 becomes 7, so %u runs from 1 for Monday to 7 for Sunday.
                    name += Digits(time.tm_wday == 0 ? 7 : time.tm_wday, 1);
                    break;
                case Field::WeekdayName:
                    // The modulo keeps the index inside the table.
                    name += kWeekdays[time.tm_wday % 7];
                    break;
                case Field::MonthName:
                    name += kMonths[time.tm_mon % 12];
                    break;
                case Field::Seq:
                    // The width is a minimum: seq 1234567 with {seq} writes all seven digits.
                    name += Digits(static_cast<long long>(fields.seq), element.width);
                    break;
                case Field::Ext:
                    name += temp ? "tmp" : fields.ext;
                    break;
                case Field::Camera:
                    name += camera;
                    break;
                case Field::Millis:
                    name += Digits(CivilTime::Milliseconds(fields.arrival), 3);
                    break;
            }
        }
    }
    return name;
}

std::string FileNamePattern::Name(const Fields& fields) const { return Format(fields, false); }

std::string FileNamePattern::TempName(const Fields& fields) const {
    // For "{seq}.{ext}" and seq 42 this gives "000042.tmp"; for "{seq}.jpg" it gives
    // "000042.jpg.tmp".
    return EndsWithExt() ? Format(fields, true) : Format(fields, false) + ".tmp";
}

std::string FileNamePattern::WithSuffix(const std::string& name, std::uint64_t n) {
    std::string named = name;
    // "a/b.jpg" with n = 2 gives "a/b-2.jpg"; "a/b" gives "a/b-2".
    named.insert(SuffixAt(name), "-" + std::to_string(n));
    return named;
}

bool FileNamePattern::Matches(std::string_view relative) const { return MatchPath(relative, false); }

bool FileNamePattern::MatchesTemp(std::string_view relative) const { return MatchPath(relative, true); }

bool FileNamePattern::MatchesFolder(std::string_view relative) const {
    const std::vector<std::string_view> parts = SplitPath(relative);
    // A folder path needs fewer parts than there are components, since the last component is the
    // file name; each part must match the component at its own depth.
    if (parts.size() + 1 > components.size()) return false;
    for (std::size_t k = 0; k < parts.size(); ++k)
        if (!MatchComponent(components[k], 0, parts[k], false)) return false;
    return true;
}

bool FileNamePattern::UsesCamera() const {
    for (const Component& component : components)
        for (const Element& element : component)
            if (element.field == Field::Camera) return true;
    return false;
}

bool FileNamePattern::EndsWithExt() const { return components.back().back().field == Field::Ext; }

bool FileNamePattern::MatchPath(std::string_view relative, bool temp) const {
    const std::vector<std::string_view> parts = SplitPath(relative);
    // A file path must have exactly one part per component.
    if (parts.size() != components.size()) return false;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k)
        if (!MatchComponent(components[k], 0, parts[k], false)) return false;
    const std::string_view name = parts.back();
    const Component& last = components.back();
    if (temp) {
        // With {ext} last, a name being written has "tmp" where the extension goes.
        if (EndsWithExt()) return MatchComponent(last, 0, name, true);
        // Otherwise ".tmp" is stripped, and what is left, which must not be empty, has to match
        // the final name exactly, with no clash suffix.
        return name.size() > 4 && name.substr(name.size() - 4) == ".tmp" &&
               MatchComponent(last, 0, name.substr(0, name.size() - 4), false);
    }
    if (MatchComponent(last, 0, name, false)) return true;
    // The name is tried once more with a clash suffix removed; an empty result means it had no
    // suffix.
    const std::string plain = WithoutSuffix(name);
    return !plain.empty() && MatchComponent(last, 0, plain, false);
}

// Whether `text` is what elements `at` onwards of the component could
// make; where a field's width varies ({seq}, {ext}), every width is tried.
bool FileNamePattern::MatchComponent(const Component& component, std::size_t at, std::string_view text,
                                     bool tempExt) const {
    // Once all elements are used, the match holds only if the text is used up as well.
    if (at == component.size()) return text.empty();
    const Element& element = component[at];
    // `rest` matches the remaining elements against the text after `used` characters.
    const auto rest = [&](std::size_t used) { return MatchComponent(component, at + 1, text.substr(used), tempExt); };
    const auto literal = [&](std::string_view word) {
        return text.substr(0, word.size()) == word && rest(word.size());
    };
    switch (element.field) {
        case Field::Text:
            return literal(element.text);
        case Field::Camera:
            return literal(camera);
        case Field::WeekdayName:
            // Each weekday name is tried as a prefix followed by the rest; nothing checks that it
            // agrees with the date fields.
            return std::any_of(std::begin(kWeekdays), std::end(kWeekdays), literal);
        case Field::MonthName:
            return std::any_of(std::begin(kMonths), std::end(kMonths), literal);
        case Field::Ext: {
            if (tempExt) return literal("tmp");
            std::size_t letters = 0;
            while (letters < text.size() && IsAlnum(text[letters])) ++letters;
            for (std::size_t used = letters; used >= 1; --used)
                if (rest(used)) return true;
            return false;
        }
        case Field::Seq: {
            std::size_t digits = 0;
            while (digits < text.size() && IsDigit(text[digits])) ++digits;
            // Runs of digits are tried from the longest down to the field's minimum width. For
            // example, "{seq}{ms}" against "0000421234" fails with 10, 9 and 8 digits and matches
            // with 7, leaving "234" for {ms}.
            for (std::size_t used = digits; used >= static_cast<std::size_t>(element.width) && used >= 1; --used)
                if (rest(used)) return true;
            return false;
        }
        default: {
            const auto width = static_cast<std::size_t>(element.width);
            // Fixed-width fields need exactly `width` digits; only the digit count is checked, so
            // "99" passes for %m.
            if (text.size() < width || !std::all_of(text.begin(), text.begin() + width, IsDigit)) return false;
            return rest(width);
        }
    }
}
