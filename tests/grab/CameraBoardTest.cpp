// The board of many cameras: on a terminal their lines redrawn in place,
// with events written above them; elsewhere the events and a summary.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CameraBoard.h"
#include "RecorderFakes.h"

namespace {

// Reads back everything the board wrote: the flush pushes buffered bytes into the file and the
// rewind moves back from the end, where writing left the position, before it reads in 4096-byte
// chunks until fread returns 0.
std::string Written(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    return text;
}

// Two cameras. Front is recording with the given count, its last picture 1.5 s before the fake
// clock's time, one reconnect and 3 MiB stored. Yard keeps default Figures, which the expected
// lines show as "connecting", 0 pictures, "no picture yet" and "0 B".
std::vector<CameraBoard::Row> Rows(grabtest::FakeClock& clock, std::uint64_t parts) {
    Grabber::Figures front;
    front.state = "recording";
    front.parts = parts;
    front.lastPicture = clock.now - std::chrono::milliseconds(1500);
    front.reconnects = 1;
    front.stored = 3 * 1024 * 1024;
    Grabber::Figures yard;
    return {{"front", front}, {"yard", yard}};
}

// The expected output shows how redrawing works. Each draw starts with "\r\x1b[J" to clear from
// the cursor down. A redraw first moves up two lines with "\x1b[2A", one for each camera line. The
// rate comes from the drawn updates: from 10 pictures at 1.0 s to 60 at 3.0 s gives 50 / 2 =
// 25.0/s. The first draw has no earlier one, so it shows 0.0/s.
TEST(CameraBoardTest, OnATerminalTheLinesAreRedrawnInPlaceBelowTheEvents) {
    grabtest::FakeClock clock;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    CameraBoard board(CameraBoard::Mode::Board, out, clock);
    board.Update(Rows(clock, 10), 1.0);
    board.Update(Rows(clock, 12), 1.1);  // too soon: not drawn
    board.Say("yard", "connection refused by 127.0.0.1:9; connecting again");
    // The board drawn under the event holds the 12-picture rows from the skipped update, so rows
    // are kept even when they are not drawn.
    board.Update(Rows(clock, 60), 3.0);
    const std::string front1 = "front  recording   10 pictures  0.0/s  last 1.5 s ago  1 reconnect  3.0 MiB\n";
    const std::string yard = "yard   connecting  0 pictures  0.0/s  no picture yet  0 reconnects  0 B\n";
    const std::string front12 = "front  recording   12 pictures  0.0/s  last 1.5 s ago  1 reconnect  3.0 MiB\n";
    const std::string front2 = "front  recording   60 pictures  25.0/s  last 1.5 s ago  1 reconnect  3.0 MiB\n";
    EXPECT_EQ(Written(out), "\r\x1b[J" + front1 + yard +
                                // The event takes the board's place, and the board, as it
                                // stands now, comes back below it.
                                "\x1b[2A\r\x1b[J" +
                                "nilo-grab: yard: connection refused by 127.0.0.1:9; connecting again\n" + "\r\x1b[J" +
                                front12 + yard + "\x1b[2A\r\x1b[J" + front2 + yard);
    std::fclose(out);
}

TEST(CameraBoardTest, ElsewhereTheEventsAndASummaryPerCamera) {
    grabtest::FakeClock clock;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // In Events mode, Update draws nothing. Only Say's line and Finish's summary reach the file.
    CameraBoard board(CameraBoard::Mode::Events, out, clock);
    board.Update(Rows(clock, 10), 1.0);
    board.Say("front", "connected again");
    std::vector<CameraBoard::Row> rows = Rows(clock, 10);
    // Worked summary: 10 parts in 2 s is 5.0 parts/s, and 2048 bytes × 8 / 2 s = 8192 bit/s, shown
    // as 8.2 kbit/s. Yard's zero seconds still print as 0.0 rates.
    rows[0].figures.bytes = 2048;
    rows[0].figures.seconds = 2;
    board.Finish(rows, 2.0);
    EXPECT_EQ(Written(out),
              "nilo-grab: front: connected again\n"
              "front: 10 parts, 2048 bytes in 2.0 s (5.0 parts/s, 8.2 kbit/s), 1 reconnect\n"
              "yard: 0 parts, 0 bytes in 0.0 s (0.0 parts/s, 0.0 kbit/s), 0 reconnects\n");
    std::fclose(out);
}

}  // namespace
