#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The names of the files a recording makes, from a pattern such as
// "%Y-%m-%d/%H%M%S-{seq}.{ext}": fields of the picture's arrival time as
// strftime writes them (%Y %y %m %d %j %H %M %S %u %a %b %F %%, in the
// "C" locale), and
//   {seq}    the count of pictures saved in this run, six digits at least
//            ({seq:N}: N digits at least)
//   {ext}    jpg, png or bin by the picture's first bytes; mjpeg for a
//            segment; at the very end only
//   {camera} the camera's name
//   {ms}     the milliseconds of the arrival time, three digits
// A "/" makes a folder. The names are relative to the recording's folder.
//
// The pattern also tells its own files from any others in that folder, so
// that retention deletes nothing else: a name it could have made, a clash
// suffix ("-1", "-2" ... before the extension) allowed.
class FileNamePattern {
public:
    using Time = std::chrono::system_clock::time_point;

    struct Fields {
        Time arrival;
        std::uint64_t seq = 0;
        std::string ext;
    };

    // Throws std::invalid_argument with the reason. `camera` is what
    // {camera} stands for (a pattern with {camera} needs one).
    FileNamePattern(std::string_view text, std::string camera, bool utc);
    // Why a pattern is wrong, or an empty string.
    static std::string Check(std::string_view text);
    // PREFIXNNNNNN.{ext}, the prefix taken as it is.
    static FileNamePattern Numbered(const std::string& prefix);
    // An output pattern may begin with folders of its own, even an absolute
    // path ("/rec/front/%Y%m%d/%H%M.mjpeg"): the leading folders before the
    // first field, and the pattern after them. No folder: ".".
    static std::pair<std::string, std::string> SplitFolder(std::string_view text);

    // The file's name; and its name while it is written: the extension
    // "tmp" instead of {ext}, or ".tmp" added.
    std::string Name(const Fields& fields) const;
    std::string TempName(const Fields& fields) const;
    // The name with the clash suffix "-N" before its extension.
    static std::string WithSuffix(const std::string& name, std::uint64_t n);

    // Whether a path relative to the folder ("/" between its folders) is a
    // name of this pattern, with or without a clash suffix; a name while
    // written; a folder it makes (its first one, two ... folders).
    bool Matches(std::string_view relative) const;
    bool MatchesTemp(std::string_view relative) const;
    bool MatchesFolder(std::string_view relative) const;

    bool UsesCamera() const;
    bool Utc() const { return utc; }

private:
    enum class Field {
        Text,
        Year,
        Year2,
        Month,
        Day,
        YearDay,
        Hour,
        Minute,
        Second,
        WeekdayNumber,
        WeekdayName,
        MonthName,
        Seq,
        Ext,
        Camera,
        Millis,
    };
    struct Element {
        Field field;
        std::string text;  // Text: the characters
        int width = 0;     // digits: how many (Seq: at least)
    };
    using Component = std::vector<Element>;  // one folder, or the file's name

    FileNamePattern() = default;
    static std::vector<Component> Parse(std::string_view text);
    std::string Format(const Fields& fields, bool temp) const;
    bool MatchComponent(const Component& component, std::size_t at, std::string_view text, bool tempExt) const;
    bool MatchPath(std::string_view relative, bool temp) const;
    bool EndsWithExt() const;

    std::vector<Component> components;
    std::string camera;
    bool utc = false;
};
