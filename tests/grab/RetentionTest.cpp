// Retention: which of a recording's files go (by age, by the folder's size
// counted as bytes are written, by the disk's free space), that nothing
// else ever goes, and how a disk without room is told once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileNamer.h"
#include "RecorderFakes.h"
#include "Retention.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using grabtest::FakeClock;
using grabtest::FakeDisk;
using grabtest::FilesUnder;

struct Existing {
    const char* name;
    std::size_t size;
    double hoursOld;
};

// The front camera's recording, among other files.
class RetentionFixture {
public:
    RetentionFixture(const std::vector<Existing>& files, std::uint64_t capacity = 1 << 20)
        : namer(folder.path, FileNamePattern("front/%Y-%m-%d/%H%M%S-{seq}.{ext}", "", true), false),
          disk(folder.path, capacity) {
        for (const Existing& file : files) Make(file);
    }
    void Make(const Existing& file) {
        const fs::path path = folder / file.name;
        fs::create_directories(path.parent_path());
        testsupport::writeFile(path.string(), std::string(file.size, 'x'));
        fs::last_write_time(
            path, fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                         std::chrono::duration<double>(file.hoursOld * 3600)));
    }
    Retention Keeping(Retention::Rules rules) {
        return Retention(namer, rules, clock, disk, [this](const std::string& text) { said.push_back(text); });
    }
    // A file this run wrote and finished.
    void Write(Retention& retention, const char* name, std::size_t size) {
        ASSERT_TRUE(retention.Room());
        retention.Wrote(size);
        Make({name, size, 0});
        retention.Finished(folder / name);
    }

    testsupport::TempDir folder;
    FileNamer namer;
    FakeClock clock;
    FakeDisk disk;
    std::vector<std::string> said;
};

const std::vector<Existing> kOthers = {
    {"front/2024-03-01/notes.txt", 300, 900},  // not the pattern's: never deleted
    {"back/2024-03-01/000000-000001.jpg", 100, 900},
};

TEST(RetentionTest, AtStartTheOldestOfItsOwnFilesGo) {
    const struct {
        const char* name;
        Retention::Rules rules;
        std::uint64_t capacity;
        std::vector<std::string> left;
        std::vector<std::string> said;
    } cases[] = {
        {"nothing asked",
         {},
         1 << 20,
         {"front/2024-03-01/000000-000001.jpg", "front/2024-03-02/000000-000002.jpg",
          "front/2024-03-03/000000-000003.jpg"},
         {}},
        // The emptied date folder goes; the one with notes.txt stays.
        {"keep 7d",
         {7 * 86400.0, 0, 0},
         1 << 20,
         {"front/2024-03-02/000000-000002.jpg", "front/2024-03-03/000000-000003.jpg"},
         {}},
        {"max-size 250",
         {0, 250, 0},
         1 << 20,
         {"front/2024-03-02/000000-000002.jpg", "front/2024-03-03/000000-000003.jpg"},
         {}},
        {"max-size 99", {0, 99, 0}, 1 << 20, {}, {}},
        // 1000 bytes of disk, 700 used: two files go for 500 free.
        {"min-free 500", {0, 0, 500}, 1000, {"front/2024-03-03/000000-000003.jpg"}, {}},
        // Others hold more than min-free allows: all of its own go, and it says so.
        {"min-free 700",
         {0, 0, 700},
         1000,
         {},
         {"less than 700 bytes is free on the disk of FOLDER and nothing of this recording is left to delete: "
          "pictures are not saved until there is room"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetentionFixture fixture(kOthers, c.capacity);
        fixture.Make({"front/2024-03-01/000000-000001.jpg", 100, 200});
        fixture.Make({"front/2024-03-02/000000-000002.jpg", 100, 100});
        fixture.Make({"front/2024-03-03/000000-000003.jpg", 100, 1});
        Retention retention = fixture.Keeping(c.rules);
        retention.Start();

        std::vector<std::string> expected = c.left;
        expected.insert(expected.end(), {"back/", "back/2024-03-01/", "back/2024-03-01/000000-000001.jpg", "front/",
                                         "front/2024-03-01/", "front/2024-03-01/notes.txt"});
        for (const std::string& name : c.left) expected.push_back(fs::path(name).parent_path().generic_string() + "/");
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(FilesUnder(fixture.folder.path), expected);
        EXPECT_EQ(retention.Bytes(), 100 * c.left.size());

        std::vector<std::string> said;
        for (std::string text : c.said) said.push_back(text.replace(text.find("FOLDER"), 6, fixture.folder.path));
        EXPECT_EQ(fixture.said, said);
    }
}

// The size is counted as bytes are written: the oldest file goes at once,
// not when the file being written is finished.
TEST(RetentionTest, TheFolderStaysWithinMaxSizeAndOneFile) {
    RetentionFixture fixture(
        {{"front/2024-03-01/000000-000001.jpg", 100, 3}, {"front/2024-03-01/000000-000002.jpg", 100, 2}});
    Retention retention = fixture.Keeping({0, 250, 0});
    retention.Start();
    ASSERT_TRUE(retention.Room());
    retention.Wrote(40);
    EXPECT_EQ(retention.Files(), 2u);
    retention.Wrote(20);  // 260 bytes: the oldest goes now
    EXPECT_EQ(retention.Files(), 1u);
    EXPECT_FALSE(fs::exists(fixture.folder / "front/2024-03-01/000000-000001.jpg"));
    EXPECT_EQ(retention.Bytes(), 160u);
    retention.Wrote(500);  // a file larger than max-size: everything else goes, and it stays
    EXPECT_EQ(retention.Files(), 0u);
    EXPECT_FALSE(fs::exists(fixture.folder / "front/2024-03-01"));
    retention.Abandoned();
    EXPECT_EQ(retention.Bytes(), 0u);
    EXPECT_TRUE(fixture.said.empty());
}

// Age and free space are looked at again every 10 s, and between times
// without asking the disk.
TEST(RetentionTest, LooksAgainEveryTenSeconds) {
    RetentionFixture fixture({{"front/2024-03-01/000000-000001.jpg", 100, 0}});
    Retention retention = fixture.Keeping({3600, 0, 10});
    retention.Start();
    const int asked = fixture.disk.asked;
    fixture.clock.Advance(3595);
    EXPECT_TRUE(retention.Tick());
    EXPECT_EQ(fixture.disk.asked, asked + 1);
    fixture.clock.Advance(5);  // the file is an hour old, but the next look is due in 5 s
    EXPECT_TRUE(retention.Tick());
    EXPECT_EQ(fixture.disk.asked, asked + 1);
    EXPECT_EQ(retention.Files(), 1u);
    fixture.clock.Advance(5);
    EXPECT_TRUE(retention.Tick());
    EXPECT_EQ(retention.Files(), 0u);
    EXPECT_FALSE(fs::exists(fixture.folder / "front"));
}

TEST(RetentionTest, NoRoomIsSaidOnceAndSavingResumes) {
    // min-free that others' files break: no file begun until they go.
    {
        RetentionFixture fixture({{"other.bin", 600, 0}}, 1000);
        Retention retention = fixture.Keeping({0, 0, 500});
        retention.Start();
        EXPECT_FALSE(retention.Room());
        EXPECT_FALSE(retention.Room());
        EXPECT_FALSE(retention.Tick());
        ASSERT_EQ(fixture.said.size(), 1u);
        fs::remove(fixture.folder / "other.bin");
        EXPECT_TRUE(retention.Room());
        ASSERT_EQ(fixture.said.size(), 2u);
        EXPECT_EQ(fixture.said[1],
                  "there is room on the disk of " + fixture.folder.path + " again: pictures are saved again");
    }
    // A write that failed for a full disk, without min-free: nothing of the
    // recording is deleted; files are tried again once the disk has 1 MiB
    // more free, or after 10 s.
    {
        RetentionFixture fixture({{"front/2024-03-01/000000-000001.jpg", 100, 0}}, 4 << 20);
        Retention retention = fixture.Keeping({});
        retention.Start();
        retention.Wrote(50);
        retention.Abandoned();
        retention.DiskFull();
        ASSERT_EQ(fixture.said, std::vector<std::string>{"the disk of " + fixture.folder.path +
                                                         " is full: pictures are not saved until there is room"});
        EXPECT_FALSE(retention.Room());
        fixture.clock.Advance(9);
        EXPECT_FALSE(retention.Room());
        fixture.clock.Advance(1);
        EXPECT_TRUE(retention.Room());  // a try
        retention.DiskFull();           // and it failed again: not said again
        EXPECT_EQ(fixture.said.size(), 1u);
        fixture.disk.capacity += 2 << 20;
        EXPECT_TRUE(retention.Room());
        fixture.Write(retention, "front/2024-03-01/000000-000002.jpg", 100);
        EXPECT_EQ(fixture.said.size(), 2u);
        EXPECT_EQ(retention.Files(), 2u);
    }
}

}  // namespace
