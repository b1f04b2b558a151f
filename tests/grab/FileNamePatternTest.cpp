// File-name patterns: the names they make, the mistakes they refuse, and
// which names in a folder are theirs (what retention may delete).

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "FileNamePattern.h"
#include "FileNamer.h"
#include "RecorderFakes.h"
#include "TempDir.h"

namespace {

using grabtest::Moment;

// Builds the fields for one picture. The expected names show that Moment(0) formats as 2024-03-05
// 07:08:09 with 045 ms, and each extra plusSeconds moves it on, for example 86400 to the next day.
FileNamePattern::Fields Picture(double plusSeconds, std::uint64_t seq, const std::string& ext = "jpg") {
    FileNamePattern::Fields fields;
    fields.arrival = Moment(plusSeconds);
    fields.seq = seq;
    fields.ext = ext;
    return fields;
}

// {seq} pads to six digits (42 becomes 000042). {seq:N} pads to N digits and never cuts, so 12345
// stays whole under {seq:2}. The temp name swaps {ext} for "tmp".
TEST(FileNamePatternTest, Names) {
    const struct {
        const char* pattern;
        std::uint64_t seq;
        const char* name;
        const char* temp;
    } cases[] = {
        {"%Y-%m-%d/%H%M%S-{seq}.{ext}", 42, "2024-03-05/070809-000042.jpg", "2024-03-05/070809-000042.tmp"},
        {"{camera}/%F/%H.%M.%S.{ms}.{ext}", 1, "front/2024-03-05/07.08.09.045.jpg", "front/2024-03-05/07.08.09.045.tmp"},
        {"%y%j-%a-%b-%u-100%%-{seq:3}.{ext}", 7, "24065-Tue-Mar-2-100%-007.jpg", "24065-Tue-Mar-2-100%-007.tmp"},
        {"{seq:2}.{ext}", 12345, "12345.jpg", "12345.tmp"},  // at least N digits
        {"shot-{seq}", 3, "shot-000003", "shot-000003.tmp"},  // no {ext}: ".tmp" added
    };
    for (const auto& c : cases) {
        const FileNamePattern pattern(c.pattern, "front", true);
        EXPECT_EQ(pattern.Name(Picture(0, c.seq)), c.name) << c.pattern;
        EXPECT_EQ(pattern.TempName(Picture(0, c.seq)), c.temp) << c.pattern;
    }
    // Numbered makes the prefix, the six-digit sequence and the picture's own extension, here
    // "png".
    EXPECT_EQ(FileNamePattern::Numbered("cam-").Name(Picture(0, 12, "png")), "cam-000012.png");
    // The clash suffix goes before the file name's last extension, so the dot in the folder "a.b"
    // is passed over, and a name without an extension just gets "-N" at its end.
    EXPECT_EQ(FileNamePattern::WithSuffix("a.b/c.mjpeg", 2), "a.b/c-2.mjpeg");
    EXPECT_EQ(FileNamePattern::WithSuffix("a.b/c", 1), "a.b/c-1");
}

// Check returns the empty string for a usable pattern and otherwise the reason it is refused. Each
// case shows one rule, for example that {seq:0} is outside the allowed 1 to 18 digits.
TEST(FileNamePatternTest, RefusesWhatCannotNameAFile) {
    const struct {
        const char* pattern;
        const char* reason;
    } cases[] = {
        {"", "needs a file name"},
        {"%Y/%Q.jpg", "has %Q, which is not one of %Y %y %m %d %j %H %M %S %u %a %b %F %%"},
        {"{seq}-{frame}.{ext}", "has {frame}, which is not one of {seq} {seq:N} (N from 1 to 18) {ext} {camera} {ms}"},
        {"{seq:0}.{ext}", "has {seq:0}, which is not one of {seq} {seq:N} (N from 1 to 18) {ext} {camera} {ms}"},
        {"{seq.{ext}", "has a { without its }"},
        {"pic%", "ends with a lone %"},
        {"/abs/{seq}.{ext}", "is relative to the folder: it cannot start with /"},
        {"%Y//{seq}.{ext}", "has an empty folder or file name"},
        {"%Y/", "has an empty folder or file name"},
        {"../{seq}.{ext}", "cannot name the folders . or .."},
        {"%Y\\{seq}.{ext}", "separates folders with /, not \\"},
        {"{ext}/{seq}.jpg", "has {ext} before its end: {ext} goes last"},
        {"{seq}.tmp", "ends with .tmp, the extension of files being written"},
    };
    // Each failure is reported with the pattern that caused it.
    for (const auto& c : cases) EXPECT_EQ(FileNamePattern::Check(c.pattern), c.reason) << c.pattern;
    EXPECT_EQ(FileNamePattern::Check("{camera}/%F/{seq}.{ext}"), "");
    // {camera} only where a camera has a name.
    EXPECT_THROW(FileNamePattern("{camera}-{seq}.{ext}", "", false), std::invalid_argument);
}

// Only what the pattern could have made is its own, clash suffixes included.
TEST(FileNamePatternTest, KnowsItsOwnNames) {
    // The cases mark what counts as the pattern's own. A longer sequence (7 digits) and a clash
    // suffix of 1 or more are accepted. Five digits, "-0", a one-digit month, another camera's
    // folder and a trailing ".bak" are refused. A folder matches only if it could be a leading
    // part of a name.
    const FileNamePattern pattern("{camera}/%Y-%m-%d/%H%M%S-{seq}.{ext}", "front", true);
    const struct {
        const char* path;
        bool file;
        bool temp;
        bool folder;
    } cases[] = {
        {"front/2024-03-05/070809-000042.jpg", true, false, false},
        {"front/2024-03-05/070809-1234567.png", true, false, false},
        {"front/2024-03-05/070809-000042-3.jpg", true, false, false},
        {"front/2024-03-05/070809-000042.tmp", true, true, false},  // "tmp" could be an {ext} too
        {"front/2024-03-05/070809-000042-0.jpg", false, false, false},
        {"front/2024-03-05/070809-00042.jpg", false, false, false},
        {"front/2024-03-05/070809-000042.jpg.bak", false, false, false},
        {"back/2024-03-05/070809-000042.jpg", false, false, false},
        {"front/2024-3-05/070809-000042.jpg", false, false, false},
        {"front/2024-03-05/notes.txt", false, false, false},
        {"front/2024-03-05/070809-000042", false, false, false},
        {"front", false, false, true},
        {"front/2024-03-05", false, false, true},
        {"front/holiday", false, false, false},
        {"front/2024-03-05/070809-000042.jpg/x", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pattern.Matches(c.path), c.file) << c.path;
        EXPECT_EQ(pattern.MatchesTemp(c.path), c.temp) << c.path;
        EXPECT_EQ(pattern.MatchesFolder(c.path), c.folder) << c.path;
    }
    // {seq} next to other digits: every split is tried.
    const FileNamePattern tight("{seq:2}%H.{ext}", "", true);
    EXPECT_TRUE(tight.Matches("123407.jpg"));
    EXPECT_FALSE(tight.Matches("107.jpg"));
    // With no {ext}, the temp name is the name plus ".tmp" and the clash suffix goes at the very
    // end.
    const FileNamePattern bare("shot-{seq}", "", true);
    EXPECT_TRUE(bare.MatchesTemp("shot-000001.tmp"));
    EXPECT_TRUE(bare.Matches("shot-000001-2"));
}

// SplitFolder separates the fixed leading folders from the part with fields. With no separator the
// folder is ".", a root stays "/", and a backslash also counts as a separator here, although Check
// refuses it inside a pattern.
TEST(FileNamePatternTest, AnOutputPatternsOwnFolder) {
    using Split = std::pair<std::string, std::string>;
    EXPECT_EQ(FileNamePattern::SplitFolder("/rec/front/%Y%m%d/%H%M.mjpeg"), Split("/rec/front", "%Y%m%d/%H%M.mjpeg"));
    EXPECT_EQ(FileNamePattern::SplitFolder("rec/cam-{seq}.mjpeg"), Split("rec", "cam-{seq}.mjpeg"));
    EXPECT_EQ(FileNamePattern::SplitFolder("%H%M.mjpeg"), Split(".", "%H%M.mjpeg"));
    EXPECT_EQ(FileNamePattern::SplitFolder("out/all.mjpeg"), Split("out", "all.mjpeg"));
    EXPECT_EQ(FileNamePattern::SplitFolder("/%H.mjpeg"), Split("/", "%H.mjpeg"));
    EXPECT_EQ(FileNamePattern::SplitFolder("C:\\rec\\%H.mjpeg"), Split("C:\\rec", "%H.mjpeg"));
}

// On disk: folders made, a name that a file has already gets a suffix,
// and only this pattern's half-written files of an earlier run go.
TEST(FileNamePatternTest, TheNamerNeverWritesOverAFile) {
    // The last constructor argument is false here. With that, Final skips names already taken on
    // disk, while the namer below, built with true, returns the existing name.
    testsupport::TempDir folder;
    FileNamer namer(folder.path, FileNamePattern("%Y-%m-%d/{camera}.{ext}", "front", true), false);
    namer.MakeFolder();
    std::filesystem::create_directories(folder / "2024-03-05");
    for (const char* name : {"2024-03-05/front.jpg", "2024-03-05/front-1.jpg", "2024-03-05/front.tmp",
                             "2024-03-05/back.tmp", "2024-03-05/front.jpg.tmp", "2024-03-04/front.tmp"}) {
        std::filesystem::create_directories(std::filesystem::path(folder / name).parent_path());
        testsupport::writeFile(folder / name, "x");
    }
    // Two files go: front.tmp in both day folders. back.tmp belongs to another camera and
    // front.jpg.tmp is no name the pattern makes, so both stay, and so do the emptied folders.
    EXPECT_EQ(namer.RemoveStaleTemps(), 2u);
    EXPECT_EQ(grabtest::FilesUnder(folder.path),
              (std::vector<std::string>{"2024-03-04/", "2024-03-05/", "2024-03-05/back.tmp", "2024-03-05/front-1.jpg",
                                        "2024-03-05/front.jpg", "2024-03-05/front.jpg.tmp"}));

    const FileNamePattern::Fields next = Picture(86400, 1);  // the next day: a new folder
    // Asking for a temp name creates its day folder, as the check that follows shows.
    EXPECT_EQ(namer.Temp(next), std::filesystem::path(folder / "2024-03-06/front.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "2024-03-06"));
    // front.jpg and front-1.jpg already exist, so the next free name is front-2.jpg.
    EXPECT_EQ(namer.Final(Picture(0, 1)), std::filesystem::path(folder / "2024-03-05/front-2.jpg"));

    FileNamer replacing(folder.path, FileNamePattern::Numbered("part-"), true);
    testsupport::writeFile(folder / "part-000001.jpg", "x");
    EXPECT_EQ(replacing.Final(Picture(0, 1)), std::filesystem::path(folder / "part-000001.jpg"));
}

}  // namespace
