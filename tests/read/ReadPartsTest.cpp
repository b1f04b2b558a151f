// Whole parts from canned exchanges: what a program gets from nilo_next for
// each form of body, and how each ends. Every case runs twice: the response
// sent whole, and one byte per send.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChunkedBody.h"
#include "ReadTestSupport.h"
#include "ScriptedServer.h"

namespace {

using readtest::OptionList;
using readtest::ReadParts;
using readtest::Source;
using Script = ScriptedServer::Script;
using testsupport::Chunked;

const std::string kType = "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n";

// Builds one multipart part: delimiter, its own image/jpeg type, an optional Content-Length, blank
// line, bytes and a closing CRLF. For example, Part("one") gives "--frame\r\nContent-Type:
// image/jpeg\r\nContent-Length: 3\r\n\r\none\r\n". With length false, the reader can only find
// where the part ends by reaching the next "--frame" delimiter.
std::string Part(const std::string& bytes, bool length = true) {
    return "--frame\r\nContent-Type: image/jpeg\r\n" +
           (length ? "Content-Length: " + std::to_string(bytes.size()) + "\r\n" : std::string()) + "\r\n" + bytes +
           "\r\n";
}

// One canned response, the parts that reading it must hand out in order, and the status the source
// ends on.
struct PartsCase {
    const char* name;
    std::string response;
    std::vector<std::string> parts;  // what nilo_next hands out, in order
    int last;                        // how the source then ends
    // Options are given per case. The test then appends read-timeout to them.
    OptionList options = {};
    // Compared only when the list is not empty. For example, {0u} checks that a plain body of
    // exactly max-part is not flagged as a piece.
    std::vector<unsigned> flags = {};  // each part's flags, when they matter
};

// Built once, on the first call, and shared by both parameter runs, so a case must not depend on
// being run only once.
const std::vector<PartsCase>& Cases() {
    // The "--fram" part checks that bytes which only start like the delimiter stay data. The
    // chunked plain body of 10 bytes, read with max-part 4, comes out as 4, 4 and 2 bytes, and
    // only the last of them is flagged NILO_PART_LAST.
    static const std::vector<PartsCase> cases = {
        {"multipart with lengths",
         "HTTP/1.1 200 OK\r\n" + kType + "\r\n" + Part("one") + Part("two") + Part("three") + "--frame--\r\n",
         {"one", "two", "three"},
         NILO_FINISHED},
        {"multipart without lengths, delimiters decide",
         "HTTP/1.1 200 OK\r\n" + kType + "\r\n" + Part("a\r\nb", false) + Part("--fram", false) + "--frame--\r\n",
         {"a\r\nb", "--fram"},
         NILO_FINISHED},
        {"empty parts are skipped and take no seq",
         "HTTP/1.1 200 OK\r\n" + kType + "\r\n" + Part("") + Part("one") + Part("") + Part("two") + "--frame--\r\n",
         {"one", "two"},
         NILO_FINISHED},
        {"chunked multipart",
         "HTTP/1.1 200 OK\r\n" + kType + "Transfer-Encoding: chunked\r\n\r\n" +
             Chunked(Part("one") + Part("two", false) + "--frame--\r\n", 7),
         {"one", "two"},
         NILO_FINISHED},
        {"a part cut short is never handed out",
         "HTTP/1.1 200 OK\r\n" + kType + "\r\n" + Part("one") + "--frame\r\nContent-Length: 10\r\n\r\nabc",
         {"one"},
         NILO_E_IO},
        {"a part without length that the close cut is never handed out",
         "HTTP/1.1 200 OK\r\n" + kType + "\r\n" + Part("one") + "--frame\r\n\r\nlooks whole",
         {"one"},
         NILO_E_IO},
        {"a part over max-part",
         "HTTP/1.1 200 OK\r\n" + kType + "\r\n" + Part("one") + Part("seven b") + "--frame--\r\n",
         {"one"},
         NILO_E_TOO_LARGE,
         {{"max-part", "5"}}},
        {"a plain body is one part with the response's type",
         "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\nhello",
         {"hello"},
         NILO_FINISHED,
         {},
         {0u}},
        {"a body delimited by the close",
         "HTTP/1.1 200 OK\r\n\r\nto the end",
         {"to the end"},
         NILO_FINISHED},
        {"a plain body of max-part is one part",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd",
         {"abcd"},
         NILO_FINISHED,
         {{"max-part", "4"}},
         {0u}},
        {"a larger plain body comes in pieces",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked("abcdefghij", 3),
         {"abcd", "efgh", "ij"},
         NILO_FINISHED,
         {{"max-part", "4"}},
         {NILO_PART_PIECE, NILO_PART_PIECE, NILO_PART_PIECE | NILO_PART_LAST}},
        {"a plain body cut short gives no part",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdef",
         {},
         NILO_E_IO},
        {"an answer of 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", {}, NILO_E_HTTP},
        {"a 401 without credentials",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n",
         {},
         NILO_E_AUTH},
        {"a redirect to file://", "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n",
         {}, NILO_E_PROTOCOL},
        {"a malformed header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\nbody", {}, NILO_E_PROTOCOL},
        {"broken chunked coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
         {},
         NILO_E_PROTOCOL},
    };
    return cases;
}

// The parameter is the piece size handed to the script: 0 sends the response in one send, and 1
// sends it one byte per send.
class ReadPartsTest : public testing::TestWithParam<size_t> {};

TEST_P(ReadPartsTest, CannedExchanges) {
    const size_t pieceSize = GetParam();
    for (const PartsCase& c : Cases()) {
        SCOPED_TRACE(std::string(c.name) + (pieceSize == 1 ? ", one byte per send" : ", sent whole"));
        ScriptedServer server;
        // The server waits for the request, sends the response, then closes. The close is what
        // ends bodies that have no length, and it is what cuts short the truncated cases.
        server.Add(Script(pieceSize).AwaitRequest().Send(c.response).Close());
        OptionList options = c.options;
        // Appended after the case's own options, so that a reader waiting on bytes that will never
        // come fails the case in bounded time instead of hanging the suite.
        options.push_back({"read-timeout", "5000"});
        Source source("http://127.0.0.1:" + std::to_string(server.Port()) + "/", options);
        const readtest::Read read = ReadParts(source.get());
        EXPECT_EQ(read.parts, c.parts);
        EXPECT_EQ(read.last, c.last) << nilo_status_name(read.last) << ": " << read.reason;
        // Every case ends on NILO_FINISHED or an error, never NILO_OK, so a reason must always be
        // set.
        EXPECT_NE(read.reason, "") << "a status other than NILO_OK says why";
        // Sequence numbers start at 1 and rise by one for each part handed out. Skipped empty
        // parts take none, so "one" and "two" get 1 and 2.
        for (size_t k = 0; k < read.seqs.size(); ++k) EXPECT_EQ(read.seqs[k], k + 1);
        if (!c.flags.empty()) {
            EXPECT_EQ(read.flags, c.flags);
        }
        // A failure stays: every later call returns it again.
        nilo_part part;
        // Asked once more after the end, the source must repeat its final status rather than read
        // again.
        EXPECT_EQ(nilo_next_for(source.get(), &part, 0), c.last);
    }
}

// Names the two runs so that a failure shows which way of sending broke it.
INSTANTIATE_TEST_SUITE_P(Pieces, ReadPartsTest, testing::Values(size_t{0}, size_t{1}),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return info.param == 0 ? std::string("Whole") : std::string("ByteByByte");
                         });

// What the part says of itself: its Content-Type, its header block, its
// time; the response's for a plain body.
TEST(ReadPartMetaTest, TypeHeadersAndTime) {
    ScriptedServer server;
    server.Add(Script()
                   .AwaitRequest()
                   .Send("HTTP/1.1 200 OK\r\n" + kType + "\r\n--frame\r\nContent-Type: image/png\r\nX-Stamp: 7\r\n" +
                         "Content-Length: 2\r\n\r\nhi\r\n--frame--\r\n")
                   .Close());
    // The loop's first source is served the multipart script and the second this plain one, as the
    // k == 0 and k == 1 checks expect.
    server.Add(Script().AwaitRequest().Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok").Close());
    for (int k = 0; k < 2; ++k) {
        Source source("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
        // Wall-clock nanoseconds, taken before the read. The part's time must fall from 1 s before
        // this to 5 s after it, which allows for a slow run.
        const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        nilo_part part;
        ASSERT_EQ(nilo_next(source.get(), &part), NILO_OK) << nilo_reason(source.get());
        EXPECT_GE(part.time_ns, before - 1000000000);
        EXPECT_LE(part.time_ns, before + 5000000000);
        EXPECT_EQ(nilo_http_status(source.get()), 200);
        if (k == 0) {
            EXPECT_STREQ(part.content_type, "image/png");
            // For a part, the headers are its own block, without the blank line that ends it.
            EXPECT_STREQ(part.headers, "Content-Type: image/png\r\nX-Stamp: 7\r\nContent-Length: 2");
        } else {
            EXPECT_STREQ(part.content_type, "text/plain");
            // For a plain body, the headers start with the response's status line.
            EXPECT_EQ(std::string(part.headers).rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain", 0), 0u)
                << part.headers;
        }
    }
}

}  // namespace
