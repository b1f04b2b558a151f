// Segments: cut on the clock from midnight, named after their first
// picture, written under a temporary name until closed, and holding whole
// pictures only.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "RecorderFakes.h"
#include "SegmentWriter.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using grabtest::FakeClock;
using grabtest::FakeDisk;
using grabtest::FilesUnder;

// A time of 2024-03-05 (UTC), or of a later day.
WallClock::Time At(int hour, int minute, double second, int day = 0) {
    const double seconds = 1709596800.0 + day * 86400 + hour * 3600 + minute * 60 + second;
    return WallClock::Time(
        std::chrono::duration_cast<WallClock::Time::duration>(std::chrono::duration<double>(seconds)));
}

std::string Picture(int n) { return std::string("\xff\xd8\xff", 3) + "picture " + std::to_string(n) + "\xff\xd9"; }

struct Segments {
    explicit Segments(double seconds, std::uint64_t capacity = 1 << 20, Retention::Rules rules = {})
        : namer(folder.path, FileNamePattern("%d/%H%M%S-{seq}.{ext}", "", true), false),
          disk(folder.path, capacity),
          retention(namer, rules, clock, disk, [this](const std::string& text) { said.push_back(text); }),
          writer(namer, seconds, retention, clock) {
        retention.Start();
    }
    int Save(int n, WallClock::Time arrival) {
        clock.now = arrival;
        const std::string bytes = Picture(n);
        writer.Begin(false, arrival);
        writer.Write(bytes.data(), bytes.size());
        writer.End();
        return writer.Keep();
    }
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : FilesUnder(folder.path))
            if (name.back() != '/') files[name] = testsupport::readFile(folder / name);
        return files;
    }

    testsupport::TempDir folder;
    FileNamer namer;
    FakeClock clock;
    FakeDisk disk;
    std::vector<std::string> said;
    Retention retention;
    SegmentWriter writer;
};

TEST(SegmentWriterTest, CutAtMultiplesOfItsLengthFromMidnight) {
    const struct {
        const char* name;
        double seconds;
        std::vector<WallClock::Time> arrivals;
        std::map<std::string, std::vector<int>> segments;  // file: its pictures
    } cases[] = {
        {"10m",
         600,
         {At(7, 8, 9.045), At(7, 9, 59.9), At(7, 10, 0), At(7, 19, 59)},
         {{"05/070809-000001.mjpeg", {1, 2}}, {"05/071000-000003.mjpeg", {3, 4}}}},
        // 7 h does not divide a day: the last segment is 3 h, and midnight cuts.
        {"7h",
         7 * 3600,
         {At(20, 59, 59), At(21, 0, 0), At(23, 59, 59.999), At(0, 0, 0, 1)},
         {{"05/205959-000001.mjpeg", {1}}, {"05/210000-000002.mjpeg", {2, 3}}, {"06/000000-000004.mjpeg", {4}}}},
        {"1d",
         86400,
         {At(0, 0, 0), At(12, 0, 0), At(0, 0, 0.5, 1)},
         {{"05/000000-000001.mjpeg", {1, 2}}, {"06/000000-000003.mjpeg", {3}}}},
        // The clock set back an hour: a segment of its own, not a clash.
        {"clock set back",
         600,
         {At(8, 0, 0), At(7, 0, 0), At(7, 0, 1)},
         {{"05/080000-000001.mjpeg", {1}}, {"05/070000-000002.mjpeg", {2, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segments segments(c.seconds);
        for (std::size_t k = 0; k < c.arrivals.size(); ++k)
            EXPECT_EQ(segments.Save(static_cast<int>(k + 1), c.arrivals[k]), 1);
        segments.writer.Close();
        std::map<std::string, std::string> expected;
        for (const auto& [name, pictures] : c.segments)
            for (const int n : pictures) expected[name] += Picture(n);
        EXPECT_EQ(segments.Files(), expected);
        EXPECT_EQ(segments.writer.Segments(), c.segments.size());
    }
}

TEST(SegmentWriterTest, ATmpFileUntilItsTimeIsUp) {
    Segments segments(600);
    EXPECT_EQ(segments.Save(1, At(7, 8, 9)), 1);
    // A picture cut short never reaches the segment.
    segments.writer.Begin(false, At(7, 8, 10));
    segments.writer.Write("\xff\xd8\xff", 3);
    segments.writer.Drop();
    EXPECT_EQ(segments.Files(), (std::map<std::string, std::string>{{"05/070809-000001.tmp", Picture(1)}}));
    segments.clock.now = At(7, 9, 59);
    segments.writer.Tick();
    EXPECT_EQ(segments.Files().count("05/070809-000001.tmp"), 1u);
    // Its time is up with no picture coming: closed all the same.
    segments.clock.now = At(7, 10, 0);
    segments.writer.Tick();
    EXPECT_EQ(segments.Files(), (std::map<std::string, std::string>{{"05/070809-000001.mjpeg", Picture(1)}}));
}

TEST(SegmentWriterTest, NoSegmentWithoutRoom) {
    // min-free 1000 of a 2000-byte disk that another file fills.
    Segments segments(600, 2000, {0, 0, 1000});
    EXPECT_EQ(segments.Save(1, At(7, 0, 0)), 1);
    testsupport::writeFile(segments.folder / "other.bin", std::string(1500, 'o'));
    segments.clock.now = At(7, 0, 10);
    segments.writer.Tick();  // the free space looked at again: the segment is closed, nothing to delete
    EXPECT_EQ(segments.said.size(), 1u);
    EXPECT_EQ(segments.Save(2, At(7, 0, 11)), 0);
    fs::remove(segments.folder / "other.bin");
    EXPECT_EQ(segments.Save(3, At(7, 0, 12)), 1);
    segments.writer.Close();
    // The first segment went for room once the free space was short; the
    // next one starts at the first picture saved after.
    EXPECT_EQ(segments.Files(), (std::map<std::string, std::string>{{"05/070012-000002.mjpeg", Picture(3)}}));
    EXPECT_EQ(segments.said.size(), 2u);
}

}  // namespace
