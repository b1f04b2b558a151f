// What reaches the sink of the parts the reading interface hands out: whole
// parts saved as they come, up to the limit; the pieces of a large plain
// body as one part that passes through, dropped when cut short.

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
    void Begin(bool passThrough_, Time arrival) override {
        EXPECT_FALSE(open) << "a part begun while another is open";
        open = true;
        passThrough = passThrough_;
        current.clear();
        arrivals.push_back(arrival);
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
    int Keep() override {
        EXPECT_TRUE(whole) << "a part kept before it was whole";
        kept.push_back(current);
        whole = false;
        return 1;
    }
    void Drop() override {
        if (open || whole) ++dropped;
        open = whole = false;
    }
    bool SentSome() const override { return passThrough && !current.empty() && open; }

    std::vector<std::string> kept;
    std::vector<Time> arrivals;
    int dropped = 0;
    bool open = false;
    bool whole = false;
    bool passThrough = false;
    std::string current;
};

enum class Flags { Whole, Piece, Last };
struct Step {
    std::string bytes;  // empty with Flags::Whole: the source failed
    Flags flags = Flags::Whole;
};

struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<Step> steps;
    std::vector<std::string> kept;
    int dropped;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"WholePartsAsTheyCome", 0, {{"ab"}, {"cde"}, {"f"}}, {"ab", "cde", "f"}, 0},
    {"TheLimitStopsTheSaving", 2, {{"ab"}, {"cd"}, {"ef"}}, {"ab", "cd"}, 0},
    {"PiecesMakeOnePart", 0, {{"pla", Flags::Piece}, {"in", Flags::Piece}, {"!", Flags::Last}}, {"plain!"}, 0},
    {"PiecesCutShortAreDropped", 0, {{"ab"}, {"pla", Flags::Piece}, {}}, {"ab"}, 1},
    {"AFailureBetweenPartsDropsNothing", 0, {{"ab"}, {}, {"cd"}}, {"ab", "cd"}, 0},
};

class PartRecorderTest : public testing::TestWithParam<Case> {};

TEST_P(PartRecorderTest, SavesExactlyTheWholeParts) {
    FakeSink sink;
    PartRecorder recorder(sink, GetParam().limit);
    const PartSink::Time arrival = PartSink::Time(std::chrono::seconds(1700000000));
    for (const Step& step : GetParam().steps) {
        if (step.bytes.empty()) {
            recorder.Abandon();
            continue;
        }
        recorder.Take(reinterpret_cast<const unsigned char*>(step.bytes.data()), step.bytes.size(), arrival,
                      step.flags != Flags::Whole, step.flags == Flags::Last);
    }
    EXPECT_EQ(sink.kept, GetParam().kept);
    EXPECT_EQ(sink.dropped, GetParam().dropped);
    EXPECT_EQ(recorder.Saved(), GetParam().kept.size());
    EXPECT_EQ(recorder.Done(), GetParam().limit != 0 && recorder.Saved() == GetParam().limit);
    for (const PartSink::Time& each : sink.arrivals) EXPECT_EQ(each, arrival);
}

INSTANTIATE_TEST_SUITE_P(Parts, PartRecorderTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The pieces of a plain body go out as they come: once some went out,
// reading the body again would repeat them.
TEST(PartRecorderPlainTest, PiecesPassThroughAndCannotBeReadAgainOnceSent) {
    FakeSink sink;
    PartRecorder recorder(sink, 0);
    EXPECT_FALSE(recorder.SentPlainBytes());
    recorder.Take(reinterpret_cast<const unsigned char*>("ab"), 2, PartSink::Time(), true, false);
    EXPECT_TRUE(sink.passThrough);
    EXPECT_TRUE(recorder.SentPlainBytes());
    recorder.Abandon();
    EXPECT_EQ(sink.dropped, 1);
    EXPECT_FALSE(recorder.SentPlainBytes());
}

}  // namespace
