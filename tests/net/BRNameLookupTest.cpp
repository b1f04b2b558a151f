// Name lookup with a time limit: a resolver that does not answer costs the
// limit and leaves no thread once it ends; lookups given up on are capped;
// the system's resolver still answers names and literals.
#include "net/BRNameLookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "NetTestHelpers.h"
#include "ProcessCounts.h"
#include "ScriptedResolver.h"
#include "ScriptedServer.h"
#include "TimeScale.h"
#include "Wine.h"
#include "net/BRConnectLimit.h"
#include "net/BRSocketIPvx.h"
#include "net/BRWaitSignal.h"

namespace {

using Endpoint = BRSocketPlatform::Endpoint;

// A lookup whose resolver does not answer within the limit: the connect
// fails with its line in about the limit, the lookup runs on on a thread of
// its own, and that thread ends once the resolver answers. `after` is what
// `count` says then, `before` what it said before the connect.
template <class Count>
void LookupGivenUp(Count count, size_t& before, size_t& after) {
    ScriptedResolver resolver{ScriptedResolver::Silence{}};
    constexpr int32_t kLimitMs = 200;
    BRConnectLimit::Set(kLimitMs);
    BRSocketIPvx socket;
    // A first thread makes the runtime start helpers of its own that stay
    // (ThreadSanitizer's background thread): they must not count.
    std::thread([] {}).join();
    const size_t threads = testsupport::Threads();
    before = count();

    int32_t status = -1;
    long long taken = 0;
    const Output output =
        Capture([&] { taken = MillisecondsTaken([&] { status = socket.Connect("camera.test", 80); }); });
    BRConnectLimit::Reset();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(output.err, "getaddrinfo: the name lookup did not answer within 200 ms\n");
    EXPECT_GE(taken, kLimitMs * 9 / 10);
    EXPECT_LT(taken, kLimitMs + 500 * testsupport::TimeScale());

    // The lookup still waits for its answer, on a thread of its own.
    EXPECT_EQ(BRNameLookup::Abandoned(), 1);
    EXPECT_EQ(testsupport::Threads(), threads + 1);

    // Once the resolver answers, the thread ends by itself.
    resolver.Release();
    EXPECT_EQ(testsupport::WaitForThreads(threads, 5000 * testsupport::TimeScale()), threads);
    EXPECT_EQ(BRNameLookup::Abandoned(), 0);
    after = count();
}

TEST(BRNameLookupTest, ALookupWithoutAnswerFailsWithinTheLimitAndLeavesNoThread) {
    size_t before = 0, after = 0;
    LookupGivenUp(testsupport::Threads, before, after);
    EXPECT_EQ(after, before);
}

TEST(BRNameLookupTest, ALookupWithoutAnswerLeavesNoDescriptor) {
    if (testsupport::RunningUnderWine()) {
        GTEST_SKIP() << "under Wine, the process's descriptors are those of Wine's Linux process, which its own "
                        "threads open and close by the handful: the count does not show the program's";
    }
    size_t before = 0, after = 0;
    LookupGivenUp(testsupport::OpenDescriptors, before, after);
    EXPECT_EQ(after, before);
}

TEST(BRNameLookupTest, LookupsGivenUpOnAreCapped) {
    ScriptedResolver resolver{ScriptedResolver::Silence{}};
    std::vector<Endpoint> endpoints;
    std::string errorText;
    for (int32_t i = 0; i < BRNameLookup::kMaxAbandoned; ++i) {
        EXPECT_FALSE(BRNameLookup::Resolve("camera.test", "80", 20, endpoints, errorText));
        EXPECT_EQ(errorText, "the name lookup did not answer within 20 ms");
    }
    EXPECT_EQ(BRNameLookup::Abandoned(), BRNameLookup::kMaxAbandoned);

    // One more fails at once, without asking the resolver.
    long long taken = MillisecondsTaken(
        [&] { EXPECT_FALSE(BRNameLookup::Resolve("camera.test", "80", 20, endpoints, errorText)); });
    EXPECT_LT(taken, kPromptMs);
    EXPECT_EQ(errorText, "too many earlier name lookups are still unanswered");
    EXPECT_EQ(resolver.Lookups(), BRNameLookup::kMaxAbandoned);

    // When they have ended, lookups reach the resolver again.
    resolver.Release();
    for (int wait = 0; wait < 500 && BRNameLookup::Abandoned() > 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(BRNameLookup::Resolve("camera.test", "80", 1000, endpoints, errorText));
    EXPECT_EQ(errorText, "released");
    EXPECT_EQ(resolver.Lookups(), BRNameLookup::kMaxAbandoned + 1);
}

// A raised wait signal ends a lookup's wait at once, long before its limit;
// the lookup runs on unwatched, as one given up on.
TEST(BRNameLookupTest, ARaisedSignalEndsTheWait) {
    ScriptedResolver resolver{ScriptedResolver::Silence{}};
    BRWaitSignal signal;
    std::vector<Endpoint> endpoints;
    std::string errorText;
    std::chrono::steady_clock::time_point raised;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        raised = std::chrono::steady_clock::now();
        signal.Raise();
    });
    EXPECT_FALSE(BRNameLookup::Resolve("camera.test", "80", 10000, endpoints, errorText, &signal));
    const auto ended = std::chrono::steady_clock::now();
    other.join();
    EXPECT_EQ(errorText, "interrupted");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - raised).count(),
              50 * testsupport::TimeScale());
    EXPECT_EQ(BRNameLookup::Abandoned(), 1);
    resolver.Release();
    for (int wait = 0; wait < 500 && BRNameLookup::Abandoned() > 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(BRNameLookup::Abandoned(), 0);
}

// The system's resolver, with nothing replaced: a literal, a name from the
// hosts file, and a name that cannot exist.
TEST(BRNameLookupTest, TheSystemResolverAnswersLiteralsAndNames) {
    ScriptedServer server;
    BRSocketIPvx socket;  // starts the socket library where there is one
    std::vector<Endpoint> endpoints;
    std::string errorText;

    ASSERT_TRUE(BRNameLookup::Resolve("127.0.0.1", "80", 5000, endpoints, errorText)) << errorText;
    ASSERT_EQ(endpoints.size(), 1u);

    ASSERT_TRUE(BRNameLookup::Resolve("localhost", "80", 5000, endpoints, errorText)) << errorText;
    EXPECT_FALSE(endpoints.empty());

    // An empty label cannot be looked up anywhere, so no name server is asked.
    EXPECT_FALSE(BRNameLookup::Resolve("a..b", "80", 5000, endpoints, errorText));
    EXPECT_FALSE(errorText.empty());

    // A name connects through the race like a literal.
    int32_t status = -1;
    const Output output = Capture([&] { status = socket.Connect("localhost", server.Port()); });
    EXPECT_EQ(status, 0) << output.err;
    EXPECT_EQ(BRNameLookup::Abandoned(), 0);
}

}  // namespace
