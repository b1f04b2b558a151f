// --fps: which pictures of a faster stream are saved (the newest of each
// step of 1/N s, once its step is over), and that they reach the sink
// behind with their own arrival times.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FpsGate.h"
#include "FpsSink.h"
#include "RecorderFakes.h"

namespace {

// ms after an even second of the epoch: steps of 2 s start there too.
FpsGate::Time Ms(int ms) { return FpsGate::Time(std::chrono::seconds(1709622488) + std::chrono::milliseconds(ms)); }

TEST(FpsTest, TheNewestOfEachStep) {
    const struct {
        const char* name;
        double fps;
        std::vector<int> arrivals;  // ms
        int end;                    // ms: the last look
        std::vector<int> saved;
    } cases[] = {
        {"25 a second at 5", 5, {0, 40, 80, 120, 160, 200, 240, 280, 320, 360, 400, 440}, 600, {160, 360, 440}},
        {"every 2 s", 0.5, {0, 1500, 1999, 2000, 5000}, 6000, {1999, 2000, 5000}},
        {"slower than asked", 10, {0, 300, 600}, 700, {0, 300, 600}},
        {"its step not over at the end", 1, {0, 500}, 999, {}},
        {"the clock set back", 1, {5000, 3000}, 4000, {5000, 3000}},
    };
    for (const auto& c : cases) {
        // Looked at only when pictures come, or also between them: the same.
        for (const bool between : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (between ? ", looked at between pictures" : ""));
            FpsGate gate(c.fps);
            std::vector<int> saved;
            int held = -1;
            for (const int arrival : c.arrivals) {
                if (between && gate.Due(Ms(arrival))) saved.push_back(held);
                if (gate.Offer(Ms(arrival))) saved.push_back(held);
                held = arrival;
            }
            if (gate.Due(Ms(c.end))) saved.push_back(held);
            EXPECT_EQ(saved, c.saved);
        }
    }
}

// Keeps what reaches it.
class Kept : public PartSink {
public:
    void Begin(bool, Time arrival) override {
        current.clear();
        arrivals.push_back(arrival);
    }
    void Write(const char* bytes, std::size_t count) override { current.append(bytes, count); }
    void End() override {}
    int Keep() override {
        parts.push_back(current);
        return 1;
    }
    void Drop() override { arrivals.pop_back(); }
    bool SentSome() const override { return false; }
    std::vector<std::string> parts;
    std::vector<FpsGate::Time> arrivals;
    std::string current;
};

TEST(FpsTest, HeldPicturesReachTheSinkWithTheirArrivalTimes) {
    grabtest::FakeClock clock;
    Kept kept;
    FpsSink sink(kept, 2, clock);
    const auto offer = [&](const std::string& bytes, int ms) {
        clock.now = Ms(ms);
        sink.Begin(false, Ms(ms));
        sink.Write(bytes.data(), bytes.size());
        sink.End();
        return sink.Keep();
    };
    EXPECT_EQ(offer("a", 0), 0);
    EXPECT_EQ(offer("b", 100), 0);
    sink.Begin(false, Ms(200));  // cut short: not a candidate
    sink.Write("c", 1);
    sink.Drop();
    clock.now = Ms(499);
    EXPECT_EQ(sink.Tick(), 0);
    clock.now = Ms(500);
    EXPECT_EQ(sink.Tick(), 1);
    EXPECT_EQ(offer("d", 600), 0);
    EXPECT_EQ(offer("e", 1000), 1);  // d's step is over
    EXPECT_EQ(kept.parts, (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(kept.arrivals, (std::vector<FpsGate::Time>{Ms(100), Ms(600)}));

    // A plain body is one part: it goes through as it comes.
    sink.Begin(true, Ms(1100));
    sink.Write("body", 4);
    sink.End();
    EXPECT_EQ(sink.Keep(), 1);
    EXPECT_EQ(kept.parts.back(), "body");
}

}  // namespace
