// Which parts are saved, and when: the multipart bytes as GetData delivers
// them, whole and one byte at a time, with the other things a read can say.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "PartRecorder.h"

namespace {

// Keeps what reaches it as a list of saved parts, and checks that the
// recorder uses it in order.
class FakeSink : public PartSink {
public:
    // Fails the test if the recorder opens a part while another is still open or while a whole one
    // has not yet been kept or dropped, so each part must go Begin, Write, End, then Keep or Drop.
    void Begin(bool passThrough_, Time) override {
        EXPECT_FALSE(open) << "a part begun while another is open";
        EXPECT_FALSE(whole) << "a part begun while a whole one waits";
        open = true;
        passThrough = passThrough_;
        current.clear();
    }
    void Write(const char* bytes, std::size_t count) override {
        EXPECT_TRUE(open);
        current.append(bytes, count);
    }
    void End() override {
        EXPECT_TRUE(open);
        open = false;
        whole = true;
    }
    // Returns 1 as the count the recorder adds; Saved() is checked against the number of kept
    // parts.
    int Keep() override {
        EXPECT_TRUE(whole) << "a part kept before it was whole";
        kept.push_back(current);
        whole = false;
        return 1;
    }
    // Counts only a drop that discards something open or whole, so a Drop with nothing pending
    // leaves dropped unchanged.
    void Drop() override {
        if (open || whole) ++dropped;
        open = whole = false;
    }
    // True only while an open pass-through part already holds bytes; after End or Drop it is
    // false.
    bool SentSome() const override { return passThrough && !current.empty() && open; }

    std::vector<std::string> kept;
    int dropped = 0;
    bool open = false;
    bool whole = false;
    bool passThrough = false;
    std::string current;
};

// Prefixes the part with its length as four little-endian bytes: 300 gives 0x2C 0x01 0x00 0x00,
// then the 300 bytes.
std::string Record(const std::string& part) {
    const auto n = static_cast<std::uint32_t>(part.size());
    std::string record{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n >> 16 & 0xFF),
                       static_cast<char>(n >> 24)};
    return record + part;
}

// A record that announces `length` bytes but carries only `part`.
std::string CutRecord(std::uint32_t length, const std::string& part) {
    // Keeps only the four-byte header of a full record, so CutRecord(5, "cd") announces 5 bytes
    // but supplies 2, leaving the part unfinished.
    std::string record = Record(std::string(length, 'x'));
    return record.substr(0, 4) + part;
}

// Each value stands for one kind of read that Play turns into one recorder call: bytes, a read
// that brought nothing new, plain body bytes, a proper end, or a failure.
enum class Read { Bytes, Nothing, Plain, End, Fail };
struct Step {
    Read read;
    std::string bytes;
};

// limit is the number of parts after which saving stops (0 in every unlimited case), kept is the
// expected parts in order, and done is what Done() must report at the end.
struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<Step> steps;
    std::vector<std::string> kept;
    bool done;
};

// Test names say which case it is.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::string kLong(300, 'L');  // a length whose second byte counts

// In "TheNextPartStartingSavesTheOneBefore" the lone "\x03" is the first byte of a following
// header; that alone must be enough to keep "ab".
const Case kCases[] = {
    {"PartsSavedOnceTheStreamGoesOn",
     0,
     {{Read::Bytes, Record("ab") + Record(kLong) + Record("cde")}, {Read::Nothing, ""}},
     {"ab", kLong, "cde"},
     false},
    {"TheNextPartStartingSavesTheOneBefore", 0, {{Read::Bytes, Record("ab") + "\x03"}}, {"ab"}, false},
    {"AWholePartBeforeAFailureIsDropped",
     0,
     {{Read::Bytes, Record("ab") + Record("cd")}, {Read::Fail, ""}},
     {"ab"},
     false},
    {"ACutPartIsDropped", 0, {{Read::Bytes, Record("ab") + CutRecord(5, "cd")}, {Read::Fail, ""}}, {"ab"}, false},
    {"AnEmptyPartIsNotSavedButShowsTheStreamWentOn",
     0,
     {{Read::Bytes, Record("ab") + Record("") + Record("cd") + Record("")}, {Read::Fail, ""}},
     {"ab", "cd"},
     false},
    {"EmptyPartsDoNotCount",
     2,
     {{Read::Bytes, Record("") + Record("ab") + Record("") + Record("cd")}, {Read::Nothing, ""}},
     {"ab", "cd"},
     true},
    {"TheLimitStopsTheSaving",
     2,
     {{Read::Bytes, Record("ab") + Record("cd") + Record("ef") + Record("gh")}, {Read::End, ""}},
     {"ab", "cd"},
     true},
    {"AProperEndSavesTheLastPart",
     0,
     {{Read::Bytes, Record("ab") + Record("cd")}, {Read::End, ""}},
     {"ab", "cd"},
     false},
    {"ANewStreamAfterAFailureStartsAfresh",
     0,
     {{Read::Bytes, Record("ab") + CutRecord(9, "c")},
      {Read::Fail, ""},
      {Read::Bytes, Record("de")},
      {Read::Nothing, ""}},
     {"ab", "de"},
     false},
    {"APlainBodyIsOnePartAtItsEnd", 0, {{Read::Plain, "pla"}, {Read::Plain, "in"}, {Read::End, ""}}, {"plain"}, false},
    {"APlainBodyCutByAFailureIsDropped", 0, {{Read::Plain, "pla"}, {Read::Fail, ""}}, {}, false},
};

class PartRecorderTest : public testing::TestWithParam<Case> {};

// byteAtATime splits every length header and every part across separate calls, so each case also
// checks that the recorder carries partial records between calls.
void Play(const Case& c, bool byteAtATime, PartRecorder& recorder) {
    for (const Step& step : c.steps) {
        switch (step.read) {
            case Read::Bytes:
                if (!byteAtATime) {
                    recorder.Multipart(step.bytes.data(), step.bytes.size());
                    break;
                }
                for (char b : step.bytes) recorder.Multipart(&b, 1);
                break;
            case Read::Nothing:
                recorder.StreamGoesOn();
                break;
            case Read::Plain:
                recorder.Plain(step.bytes.data(), step.bytes.size());
                break;
            case Read::End:
                recorder.SourceEnded();
                break;
            case Read::Fail:
                recorder.Abandon();
                break;
        }
    }
}

// Each pass uses a fresh sink and recorder, so state from the whole-chunk pass cannot leak into
// the byte-at-a-time pass.
TEST_P(PartRecorderTest, SavesExactlyTheWholeParts) {
    for (const bool byteAtATime : {false, true}) {
        SCOPED_TRACE(byteAtATime ? "one byte at a time" : "whole");
        FakeSink sink;
        PartRecorder recorder(sink, GetParam().limit);
        Play(GetParam(), byteAtATime, recorder);
        EXPECT_EQ(sink.kept, GetParam().kept);
        EXPECT_EQ(recorder.Saved(), GetParam().kept.size());
        EXPECT_EQ(recorder.Done(), GetParam().done);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PartRecorderTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A plain body goes out as it comes; one that failed part way has sent bytes
// that reading it again would repeat.
TEST(PartRecorderPlainTest, APlainBodyPassesThroughAndCannotBeReadAgainOnceSent) {
    FakeSink sink;
    PartRecorder recorder(sink, 0);
    EXPECT_FALSE(recorder.SentPlainBytes());
    // Plain bytes reach the sink as soon as they arrive, with passThrough set, rather than waiting
    // for the body to end.
    recorder.Plain("ab", 2);
    EXPECT_TRUE(sink.passThrough);
    EXPECT_TRUE(recorder.SentPlainBytes());
    // The plain part is still open, so abandoning it must drop it exactly once.
    recorder.Abandon();
    EXPECT_EQ(sink.dropped, 1);
}

}  // namespace
