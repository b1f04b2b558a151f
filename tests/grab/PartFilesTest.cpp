// Pictures saved as files under a --name pattern: named after their
// arrival, numbered by what was saved, never over another file, and a disk
// without room costing pictures, never the run or a cut file.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PartFiles.h"
#include "RecorderFakes.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using grabtest::FakeClock;
using grabtest::FakeDisk;
using grabtest::FilesUnder;
using grabtest::Moment;

const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(200, 'j');
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');

int Save(PartSink& sink, const std::string& bytes, WallClock::Time arrival) {
    sink.Begin(false, arrival);
    sink.Write(bytes.data(), bytes.size());
    sink.End();
    return sink.Keep();
}

struct Recording {
    explicit Recording(std::uint64_t capacity = 1 << 20, Retention::Rules rules = {})
        : namer(folder.path, FileNamePattern("%Y-%m-%d/%H%M%S-{seq}.{ext}", "", true), false),
          disk(folder.path, capacity),
          retention(namer, rules, clock, disk, [this](const std::string& text) { said.push_back(text); }) {
        files.emplace(namer, &retention);
        retention.Start();
    }
    testsupport::TempDir folder;
    FileNamer namer;
    FakeClock clock;
    FakeDisk disk;
    std::vector<std::string> said;
    Retention retention;
    std::optional<PartFiles> files;
};

TEST(PartFilesTest, NamedByArrivalAndNeverOverAnotherFile) {
    Recording recording;
    fs::create_directories(recording.folder / "2024-03-05");
    testsupport::writeFile(recording.folder / "2024-03-05/070809-000002.png", "an earlier run's");
    PartFiles& files = *recording.files;
    EXPECT_EQ(Save(files, kJpeg, Moment()), 1);
    // Cut short: dropped, and its number goes to the next.
    files.Begin(false, Moment(0.5));
    files.Write(kPng.data(), 10);
    files.Drop();
    EXPECT_EQ(Save(files, kPng, Moment(0.9)), 1);
    EXPECT_EQ(Save(files, kJpeg, Moment(86400)), 1);
    EXPECT_EQ(
        FilesUnder(recording.folder.path),
        (std::vector<std::string>{"2024-03-05/", "2024-03-05/070809-000001.jpg", "2024-03-05/070809-000002-1.png",
                                  "2024-03-05/070809-000002.png", "2024-03-06/", "2024-03-06/070809-000003.jpg"}));
    EXPECT_EQ(testsupport::readFile(recording.folder / "2024-03-05/070809-000002-1.png"), kPng);
    EXPECT_EQ(recording.retention.Bytes(), kJpeg.size() * 2 + kPng.size());  // what it wrote
}

TEST(PartFilesTest, WithoutRoomPicturesAreNotSaved) {
    // min-free 1000 of a 2000-byte disk that others fill.
    Recording recording(2000, {0, 0, 1000});
    testsupport::writeFile(recording.folder / "other.bin", std::string(1500, 'o'));
    EXPECT_EQ(Save(*recording.files, kJpeg, Moment()), 0);
    EXPECT_EQ(Save(*recording.files, kJpeg, Moment(1)), 0);
    EXPECT_EQ(recording.said.size(), 1u);
    fs::remove(recording.folder / "other.bin");
    EXPECT_EQ(Save(*recording.files, kJpeg, Moment(2)), 1);
    EXPECT_EQ(FilesUnder(recording.folder.path),
              (std::vector<std::string>{"2024-03-05/", "2024-03-05/070811-000001.jpg"}));
    EXPECT_EQ(recording.said.size(), 2u);
}

#if defined(__linux__)
// A write that fails for a full disk (the temporary name leads to
// /dev/full): the picture goes, nothing half written stays, the run goes on.
TEST(PartFilesTest, AFullDiskCostsThePictureNotTheRun) {
    Recording recording;
    fs::create_directories(recording.folder / "2024-03-05");
    fs::create_symlink("/dev/full", recording.folder / "2024-03-05/070809-000001.tmp");
    // Larger than the stream's buffer, so that the write itself fails.
    EXPECT_EQ(Save(*recording.files, kJpeg + std::string(1 << 16, 'x'), Moment()), 0);
    ASSERT_EQ(recording.said.size(), 1u);
    EXPECT_NE(recording.said[0].find(" is full: pictures are not saved until there is room"), std::string::npos);
    EXPECT_EQ(FilesUnder(recording.folder.path), std::vector<std::string>{"2024-03-05/"});
    recording.clock.Advance(10);
    EXPECT_EQ(Save(*recording.files, kJpeg, Moment(10)), 1);
    EXPECT_EQ(FilesUnder(recording.folder.path),
              (std::vector<std::string>{"2024-03-05/", "2024-03-05/070819-000001.jpg"}));
    EXPECT_EQ(recording.said.size(), 2u);
}
#endif

}  // namespace
