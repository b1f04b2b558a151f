// The progress line: rewritten in place at most four times a second on a
// terminal, one summary line elsewhere, nothing when quiet.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ProgressLine.h"

namespace {

// What was written into a temporary file.
std::string Contents(std::FILE* file) {
    // The flush pushes buffered writes into the file so that fread sees them, and the rewind moves
    // back to the start for reading.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

// Bytes are 1000 per part, so At(0.3, 3) stands for 3 parts and 3000 bytes at 0.3 s.
GrabFigures At(double seconds, std::uint64_t parts) {
    GrabFigures f;
    f.seconds = seconds;
    f.parts = parts;
    f.bytes = parts * 1000;
    return f;
}

TEST(ProgressLineTest, TheLineIsRewrittenAtMostFourTimesASecond) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ProgressLine progress(ProgressLine::Mode::Line, out);
    // Eleven updates, one every 0.1 s from 0.0 to 1.0 s. The expected text keeps only those 0.3 s
    // after the last one drawn. The update at 1.0 s is dropped because only 0.1 s has passed since
    // 0.9 s, and Finish then draws the final figures with a newline.
    for (int tenth = 0; tenth <= 10; ++tenth) progress.Update(At(tenth / 10.0, static_cast<std::uint64_t>(tenth)));
    progress.Finish(At(1.05, 10));
    const std::string text = Contents(out);
    std::fclose(out);
    // Drawn at 0.0, 0.3, 0.6 and 0.9 s, then once more at the end.
    const std::string expected = "\r" + ProgressLine::Status(At(0, 0)) + "\r" + ProgressLine::Status(At(0.3, 3)) +
                                 "\r" + ProgressLine::Status(At(0.6, 6)) + "\r" + ProgressLine::Status(At(0.9, 9)) +
                                 "\r" + ProgressLine::Status(At(1.05, 10)) + "\n";
    EXPECT_EQ(text, expected);
}

TEST(ProgressLineTest, AShorterTextCoversALongerOneAndClearingBlanksTheLine) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ProgressLine progress(ProgressLine::Mode::Line, out);
    GrabFigures wide = At(1, 123456);
    wide.reconnects = 12;
    const GrabFigures narrow = At(2, 1);
    progress.Update(wide);
    progress.Update(narrow);
    progress.Clear();
    progress.Clear();             // nothing on the screen any more
    progress.Update(At(2.1, 1));  // too soon after the last one
    GrabFigures later = wide;
    later.seconds = 2.3;
    progress.Update(later);
    const std::string text = Contents(out);
    std::fclose(out);
    const std::string w = ProgressLine::Status(wide);
    const std::string n = ProgressLine::Status(narrow);
    // The padding below subtracts unsigned sizes, so the narrow text must be shorter or the count
    // would wrap around.
    ASSERT_LT(n.size(), w.size());
    // The narrow text is padded with spaces over the wide one's length. The first Clear blanks as
    // many columns as the narrow text. The second Clear and the update at 2.1 s write nothing, and
    // the update at 2.3 s is drawn.
    EXPECT_EQ(text, "\r" + w + "\r" + n + std::string(w.size() - n.size(), ' ') + "\r" + std::string(n.size(), ' ') +
                        "\r" + "\r" + ProgressLine::Status(later));
}

TEST(ProgressLineTest, ElsewhereOneSummaryAtTheEndAndQuietNothing) {
    GrabFigures end;
    end.parts = 3;
    end.bytes = 7098;
    end.reconnects = 1;
    end.seconds = 2;
    // Both modes get the same calls: Summary writes only at Finish, and Quiet writes nothing.
    for (const auto mode : {ProgressLine::Mode::Summary, ProgressLine::Mode::Quiet}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        ProgressLine progress(mode, out);
        progress.Update(At(0, 0));
        progress.Update(At(1, 2));
        progress.Clear();
        progress.Finish(end);
        const std::string text = Contents(out);
        std::fclose(out);
        // 3 parts in 2.0 s is 1.5 parts/s, and 7098 bytes × 8 / 2 s is 28392 bit/s, shown as 28.4
        // kbit/s.
        EXPECT_EQ(text, mode == ProgressLine::Mode::Quiet
                            ? ""
                            : "3 parts, 7098 bytes in 2.0 s (1.5 parts/s, 28.4 kbit/s), 1 reconnect\n");
    }
}

}  // namespace
