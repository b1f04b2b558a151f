// Connecting through the first of a host's addresses that answers: the
// order of the attempts, the delay between them, what a refusal or a
// dropped attempt costs, and the socket the race leaves behind.
#include "net/BRConnectRace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeadListener.h"
#include "NetTestHelpers.h"
#include "ProcessCounts.h"
#include "ScriptedResolver.h"
#include "ScriptedServer.h"
#include "TimeScale.h"
#include "Wine.h"
#include "net/BRConnectLimit.h"
#include "net/BRSocketIPvx.h"

namespace {

using Endpoint = BRSocketPlatform::Endpoint;

constexpr int kV4 = 2;
constexpr int kV6 = 10;

TEST(BRConnectRaceTest, InterleavesTheFamiliesBeginningWithTheFirst) {
    struct Case {
        std::vector<int> families;  // of endpoints 0, 1, 2... in the resolver's order
        std::vector<int> order;     // the endpoints in the order they are tried
    };
    const Case cases[] = {
        {{}, {}},
        {{kV6}, {0}},
        {{kV4, kV4, kV4}, {0, 1, 2}},
        {{kV6, kV6, kV4, kV4}, {0, 2, 1, 3}},
        {{kV4, kV6, kV6, kV6}, {0, 1, 2, 3}},
        {{kV6, kV6, kV6, kV4}, {0, 3, 1, 2}},
        {{kV4, kV4, kV4, kV6, kV4}, {0, 3, 1, 2, 4}},
    };
    for (const Case& c : cases) {
        std::vector<Endpoint> endpoints;
        for (size_t i = 0; i < c.families.size(); ++i) {
            Endpoint endpoint;
            endpoint.family = c.families[i];
            endpoint.address = {static_cast<unsigned char>(i)};
            endpoints.push_back(endpoint);
        }
        std::vector<int> order;
        for (const Endpoint& endpoint : BRConnectRace::Interleave(endpoints)) order.push_back(endpoint.address[0]);
        EXPECT_EQ(order, c.order) << testing::PrintToString(c.families);
    }
}

// The peers a scripted resolver can name, each behind an address of its own.
enum class Peer {
    Live,      // 127.0.0.1, a server that accepts
    Dropping,  // 127.0.0.1, a listener of its own whose full backlog drops attempts
    Refused4,  // 127.0.0.1, a port nobody listens on
    Refused6,  // ::1, a port nobody listens on
};

struct Race {
    const char* name;
    std::vector<Peer> answer;  // the resolver's order
    int32_t limitMs;           // 0: the usual limit
    bool connects;
    long long atLeastMs;       // what the race must take at least
    long long belowMs;         // and less than that (times the emulator's factor where marked)
    bool scaled;
};

void PrintTo(const Race& race, std::ostream* out) { *out << race.name; }

class BRConnectRaceRunTest : public testing::TestWithParam<Race> {
protected:
    void TearDown() override { BRConnectLimit::Reset(); }
};

TEST_P(BRConnectRaceRunTest, ConnectsThroughTheFirstAddressThatAnswers) {
    const Race& race = GetParam();
    ScriptedServer live;
    // Sends a moment after the connection is made, so that a receive that
    // does not wait (a socket left non-blocking) misses it.
    live.Add(ScriptedServer::Script().Pause(100).Send("x").FallSilent());
    // Listeners that drop attempts take a moment to set up: only those named.
    std::vector<std::unique_ptr<DeadListener>> dropping;
    std::vector<ScriptedResolver::Address> answer;
    for (Peer peer : race.answer) {
        if (peer == Peer::Dropping) {
            dropping.push_back(std::make_unique<DeadListener>());
            if (!dropping.back()->Dropping()) {
                GTEST_SKIP() << "this system refuses connections to a full listener instead of dropping them";
            }
        }
        switch (peer) {
            case Peer::Live: answer.push_back({"127.0.0.1", live.Port()}); break;
            case Peer::Dropping: answer.push_back({"127.0.0.1", dropping.back()->Port()}); break;
            case Peer::Refused4: answer.push_back({"127.0.0.1", ScriptedServer::UnusedPort()}); break;
            case Peer::Refused6: answer.push_back({"::1", ScriptedServer::UnusedPort()}); break;
        }
    }
    ScriptedResolver resolver(answer);
    if (race.limitMs != 0) BRConnectLimit::Set(race.limitMs);

    BRSocketIPvx socket;
    int32_t status = -1;
    long long taken = 0;
    Output output = Capture([&] { taken = MillisecondsTaken([&] { status = socket.Connect("camera.test", 80); }); });
    EXPECT_EQ(resolver.Lookups(), 1);
    EXPECT_GE(taken, race.atLeastMs);
    EXPECT_LT(taken, race.belowMs * (race.scaled ? testsupport::TimeScale() : 1));
    if (!race.connects) {
        EXPECT_EQ(status, 2);
        EXPECT_EQ(output.err, "Could not connect\n");
        return;
    }
    ASSERT_EQ(status, 0) << output.err;
    EXPECT_EQ(output.err, "");

    // The winner is the live server's connection, in blocking mode: the
    // receive waits for the byte the server sends after its pause.
    char byte = 0;
    int64_t received = -1;
    output = Capture([&] { socket.Receive(&byte, 1, received); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(received, 1);
    EXPECT_EQ(byte, 'x');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BRConnectRaceRunTest,
    testing::Values(
        // The first address swallows the attempt: the next starts after the
        // attempt delay and wins; the limit (10 s) is not waited for.
        Race{"DroppedFirstThenLive", {Peer::Dropping, Peer::Live}, 0, true, BRConnectRace::kAttemptDelayMs * 9 / 10,
             1000, true},
        // Refusals start the next attempt at once; waiting the attempt delay
        // after each of the four would take a second.
        Race{"RefusedFirstThenLive",
             {Peer::Refused6, Peer::Refused4, Peer::Refused4, Peer::Refused4, Peer::Live}, 0, true, 0, 1000, false},
        Race{"EveryAddressRefused", {Peer::Refused6, Peer::Refused4}, 0, false, 0, 1000, false},
        // Both swallow their attempts: the race gives up at its one limit,
        // not after a limit per address.
        Race{"LimitCoversTheWholeRace", {Peer::Dropping, Peer::Dropping}, 600, false, 600 * 9 / 10, 750, true}),
    [](const testing::TestParamInfo<Race>& info) { return std::string(info.param.name); });

// Every attempt but the winner is closed, whether the race is won or lost:
// the process holds the winner's descriptor more, or none.
TEST(BRConnectRaceTest, TheLosingAttemptsAreClosed) {
    if (testsupport::RunningUnderWine()) {
        GTEST_SKIP() << "under Wine, threads and a first connection open descriptors of their own, so the "
                        "process's count does not show the sockets";
    }
    DeadListener dropping;
    if (!dropping.Dropping()) GTEST_SKIP() << "this system refuses connections to a full listener instead";
    ScriptedServer live;
    live.Add(ScriptedServer::Script().FallSilent());
    const int refused = ScriptedServer::UnusedPort();
    BRConnectLimit::Set(600);
    for (bool wins : {true, false}) {
        SCOPED_TRACE(wins ? "won" : "lost");
        std::vector<ScriptedResolver::Address> answer = {{"127.0.0.1", dropping.Port()}, {"::1", refused}};
        if (wins) answer.push_back({"127.0.0.1", live.Port()});
        ScriptedResolver resolver(answer);
        BRSocketIPvx socket;
        const size_t descriptors = testsupport::OpenDescriptors();
        int32_t status = -1;
        const Output output = Capture([&] { status = socket.Connect("camera.test", 80); });
        EXPECT_EQ(status, wins ? 0 : 2) << output.err;
        // The server's end of the winner is in this process too.
        for (int wait = 0; wins && wait < 500 && live.Accepted() == 0; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(testsupport::OpenDescriptors(), descriptors + (wins ? 2 : 0));
    }
    BRConnectLimit::Reset();
}

TEST(BRConnectRaceTest, ResolverFailuresKeepTheirDiagnosticLines) {
    struct Case {
        const char* name;
        bool fails;  // the resolver answers with an error, else with no address
        std::string err;
    };
    const Case cases[] = {
        {"error", true, "getaddrinfo: no such camera\n"},
        {"no address", false, "Could not connect\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolver = c.fails ? std::make_unique<ScriptedResolver>(ScriptedResolver::Failure{"no such camera"})
                                : std::make_unique<ScriptedResolver>(std::vector<ScriptedResolver::Address>{});
        BRSocketIPvx socket;
        int32_t status = -1;
        const Output output = Capture([&] { status = socket.Connect("camera.test", 80); });
        EXPECT_EQ(status, 2);
        EXPECT_EQ(output.err, c.err);
        EXPECT_EQ(output.out, "");
    }
}

// Why a race was lost, in words: the last refusal with its address, or the
// address that never answered within the limit.
TEST(BRConnectRaceTest, ALostRaceSaysWhy) {
    // The lookup and the race are steps of a socket, which holds the socket
    // library while it lives; called alone, they need the hold of their own
    // (Windows refuses socket calls before the library is started).
    struct SocketLibrary {
        SocketLibrary() { BRSocketPlatform::Acquire(); }
        ~SocketLibrary() { BRSocketPlatform::Release(); }
    } library;
    const int refused = ScriptedServer::UnusedPort();
    std::vector<Endpoint> endpoints;
    ASSERT_TRUE(BRSocketPlatform::ResolveNumeric("127.0.0.1", std::to_string(refused), endpoints));
    std::string failure;
    EXPECT_EQ(BRConnectRace::Run(endpoints, 2000, nullptr, &failure), BRSocketPlatform::kNone);
    EXPECT_EQ(failure, "connection refused by 127.0.0.1:" + std::to_string(refused));

    DeadListener dead;
    if (!dead.Dropping()) GTEST_SKIP() << "this system refuses what it cannot queue, instead of dropping it";
    ASSERT_TRUE(BRSocketPlatform::ResolveNumeric("127.0.0.1", std::to_string(dead.Port()), endpoints));
    EXPECT_EQ(BRConnectRace::Run(endpoints, 100, nullptr, &failure), BRSocketPlatform::kNone);
    EXPECT_EQ(failure, "no answer from 127.0.0.1:" + std::to_string(dead.Port()) + " within 100 ms");
}

}  // namespace
