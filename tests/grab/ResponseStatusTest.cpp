// The status of the latest response, read from the log text as GetLog
// returns it.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ResponseStatus.h"

namespace {

// One log text with the code and status line expected after it is taken; an empty line goes with
// code 0.
struct Case {
    const char* name;
    std::string log;
    int code;
    std::string line;
};

// Lets a failing case print as its name rather than its whole log text.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A request as the log shows it, so that cases check the request's lines are never taken for a
// status.
const std::string kRequest = "\nGET /cam HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nAccept: */*\r\n\r\n\n";

// In NotAStatusLine, a four-digit code, a non-digit code and a status not at the start of a log
// line all leave code 0. In LongReasonCut, 13 is the length of "HTTP/1.1 500 ".
const Case kCases[] = {
    {"NothingYet", "", 0, ""},
    {"ARequestOnly", kRequest, 0, ""},
    {"TheLastResponseWins",
     kRequest + "\nHTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\n" + kRequest +
         "\nHTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\n" +
         "\n--b\r\nContent-Type: image/jpeg\r\nContent-Length: 5\n",
     200, "HTTP/1.1 200 OK"},
    {"NotFound", kRequest + "\nHTTP/1.1 404 Not Found\r\nContent-Length: 9\n", 404, "HTTP/1.1 404 Not Found"},
    {"NoReasonPhrase", "\nHTTP/1.0 503\r\n\n", 503, "HTTP/1.0 503"},
    {"NotAStatusLine", "\nHTTP/1.1 2000 Odd\r\n\nHTTP/1.1 20x Odd\r\n\n--HTTP/1.1 500 x\n", 0, ""},
    {"ControlCharactersReplaced", "\nHTTP/1.1 404 \x1b[2Jgone\x07\n", 404, "HTTP/1.1 404 ?[2Jgone?"},
    {"LongReasonCut", "\nHTTP/1.1 500 " + std::string(1000, 'r') + "\r\n\n", 500,
     "HTTP/1.1 500 " + std::string(ResponseStatus::kLineLimit - 13, 'r')},
};

class ResponseStatusTest : public testing::TestWithParam<Case> {};

TEST_P(ResponseStatusTest, FindsTheLatestStatusLine) {
    ResponseStatus status;
    status.Take(GetParam().log);
    EXPECT_EQ(status.Code(), GetParam().code);
    EXPECT_EQ(status.Line(), GetParam().line);
    // Success holds for no code yet (0) and for any 2xx, so 200 passes and 404 or 503 fail.
    EXPECT_EQ(status.Success(), GetParam().code == 0 || GetParam().code / 100 == 2);
}

// Each instance is named after its case's name.
INSTANTIATE_TEST_SUITE_P(Logs, ResponseStatusTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Log text comes in pieces, one per GetLog; pieces without a status line
// leave the status as it was.
TEST(ResponseStatusPiecesTest, APieceWithoutAStatusKeepsTheLastOne) {
    ResponseStatus status;
    status.Take("\nHTTP/1.1 200 OK\r\n\n");
    status.Take("\n--b\r\nContent-Length: 3\n");
    EXPECT_EQ(status.Code(), 200);
    // Reset clears the code back to 0, as before any log text.
    status.Reset();
    EXPECT_EQ(status.Code(), 0);
}

}  // namespace
