// The reading interface's waits and its reading thread: cancel and
// interrupt from another thread in every phase, newest, reconnect and
// polling, against scripted servers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ReadTestSupport.h"
#include "ScriptedServer.h"
#include "TimeScale.h"

namespace {

using readtest::OptionList;
using readtest::ReadParts;
using readtest::Source;
using Script = ScriptedServer::Script;
using Clock = std::chrono::steady_clock;

std::string At(const ScriptedServer& server, const std::string& scheme = "http", const std::string& path = "/") {
    return scheme + "://127.0.0.1:" + std::to_string(server.Port()) + path;
}

const std::string kStreamHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n";

std::string Part(const std::string& bytes) {
    return "--frame\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes + "\r\n";
}

long long MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Runs `call` (which waits) on this thread; another thread calls `stop`
// 150 ms in. The status, and how long after `stop` the call returned.
struct Stopped {
    int status;
    long long afterStopMs;
};
Stopped StopWhileWaiting(const std::function<int()>& call, const std::function<void()>& stop) {
    std::atomic<bool> stopped{false};
    Clock::time_point stopAt;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stopAt = Clock::now();
        stopped = true;
        stop();
    });
    const int status = call();
    const Clock::time_point end = Clock::now();
    other.join();
    return {status, stopped ? MsBetween(stopAt, end) : -1};
}

// In each phase a wait can be in, nilo_interrupt ends it with NILO_TIMEOUT
// and the source goes on; nilo_cancel ends it with NILO_CANCELLED, for good.
TEST(ReadWaitsTest, InterruptAndCancelFromAnotherThreadInEveryPhase) {
    const long long bound = 50LL * testsupport::TimeScale();
    ScriptedServer silent;      // accepts, never answers: the response's header
    ScriptedServer handshake;   // accepts, never answers a ClientHello
    ScriptedServer quiet;       // a stream header, then nothing
    for (int k = 0; k < 8; ++k) {
        silent.Add(Script().FallSilent());
        handshake.Add(Script().FallSilent());
        quiet.Add(Script().AwaitRequest().Send(kStreamHeader).FallSilent());
    }
    const int unused = ScriptedServer::UnusedPort();
    const struct {
        const char* phase;
        std::string url;
        OptionList options;
        bool connectFirst;  // the wait is nilo_next's, after a connect
        bool threaded;      // a thread of the source's own reads
        std::string outage;  // what nilo_outage says meanwhile
    } phases[] = {
        {"waiting for the response", At(silent), {}, false, false, ""},
        {"in the TLS handshake", At(handshake, "https"), {{"pin", std::string(64, 'a')}}, false, false, ""},
        {"reading", At(quiet), {}, true, false, ""},
        {"reading, newest", At(quiet), {{"newest", "1"}}, true, true, ""},
        {"waiting to reconnect", "http://127.0.0.1:" + std::to_string(unused) + "/", {{"reconnect", "1"}}, false,
         true, "connection refused by 127.0.0.1:" + std::to_string(unused)},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.phase);
        OptionList options = p.options;
        options.push_back({"read-timeout", "20000"});
        options.push_back({"connect-timeout", "20000"});
        Source source(p.url, options);
        if (p.connectFirst) {
            ASSERT_EQ(nilo_connect(source.get()), NILO_OK) << source.Reason();
        }
        nilo_part part;
        auto wait = [&] { return nilo_next(source.get(), &part); };
        const Stopped interrupted = StopWhileWaiting(wait, [&] { nilo_interrupt(source.get()); });
        EXPECT_EQ(interrupted.status, NILO_TIMEOUT) << source.Reason();
        EXPECT_GE(interrupted.afterStopMs, 0);
        EXPECT_LT(interrupted.afterStopMs, bound);
        EXPECT_EQ(nilo_outage(source.get()), p.outage);
        // An interrupt ends the wait in progress only: the next call waits
        // (an interrupted connect starts again with the next call, with its
        // own time limit).
        if (p.connectFirst || p.threaded) {
            EXPECT_EQ(nilo_next_for(source.get(), &part, 50), NILO_TIMEOUT);
        }
        const Stopped cancelled = StopWhileWaiting(wait, [&] { nilo_cancel(source.get()); });
        EXPECT_EQ(cancelled.status, NILO_CANCELLED) << source.Reason();
        EXPECT_GE(cancelled.afterStopMs, 0);
        EXPECT_LT(cancelled.afterStopMs, bound);
        EXPECT_EQ(nilo_next(source.get(), &part), NILO_CANCELLED);
        EXPECT_EQ(nilo_connect(source.get()), NILO_CANCELLED);
    }
}

// A program slower than its camera gets the newest part: ten parts come
// while it sleeps, and the next call returns the tenth.
TEST(ReadWaitsTest, NewestSkipsWhatCameWhileTheProgramSlept) {
    ScriptedServer server;
    std::string ten;
    for (int k = 1; k <= 10; ++k) ten += Part("part " + std::to_string(k));
    server.Add(Script().AwaitRequest().Send(kStreamHeader).Pause(100).Send(ten).FallSilent());
    Source source(At(server), {{"newest", "1"}});
    ASSERT_EQ(nilo_connect(source.get()), NILO_OK) << source.Reason();
    ASSERT_TRUE(server.WaitSteps(0, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    nilo_part part;
    ASSERT_EQ(nilo_next(source.get(), &part), NILO_OK) << source.Reason();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(part.data), part.size), "part 10");
    EXPECT_EQ(part.seq, 10u) << "seq shows the nine dropped";
    EXPECT_EQ(nilo_next_for(source.get(), &part, 100), NILO_TIMEOUT);
}

// With reconnect, a stream that breaks off and one that ends are opened
// again; seq goes on without a repeat, and the reconnects are counted.
TEST(ReadWaitsTest, ReconnectGoesOnAfterBreaksAndEnds) {
    ScriptedServer server;
    server.Add(Script().AwaitRequest().Send(kStreamHeader + Part("a1") + Part("a2") + "--frame\r\nContent-Len").Abort());
    server.Add(Script().AwaitRequest().Send(kStreamHeader + Part("b1") + "--frame--\r\n").Close());
    server.Add(Script().AwaitRequest().Send(kStreamHeader + Part("c1") + Part("c2")).FallSilent());
    Source source(At(server), {{"reconnect", "1"}, {"read-timeout", "10000"}});
    const readtest::Read read = ReadParts(source.get(), 5);
    EXPECT_EQ(read.parts, (std::vector<std::string>{"a1", "a2", "b1", "c1", "c2"})) << read.reason;
    EXPECT_EQ(read.seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(nilo_reconnects(source.get()), 2u);
    EXPECT_STREQ(nilo_outage(source.get()), "") << "it reads again";
    // A refusal that stays one is not tried again.
    ScriptedServer gone;
    gone.Add(Script().AwaitRequest().Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n").Close());
    Source notFound(At(gone), {{"reconnect", "1"}});
    EXPECT_EQ(nilo_connect(notFound.get()), NILO_E_HTTP);
    nilo_part part;
    EXPECT_EQ(nilo_next(notFound.get(), &part), NILO_E_HTTP);
    EXPECT_EQ(nilo_http_status(notFound.get()), 404);
    EXPECT_EQ(gone.Accepted(), 1u);
}

// A snapshot URL is fetched on the clock: one part per tick, each its own
// request.
TEST(ReadWaitsTest, PollFetchesASnapshotAtEveryTick) {
    ScriptedServer server;
    for (int k = 1; k <= 3; ++k)
        server.Add(Script()
                       .AwaitRequest()
                       .Send("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 6\r\n\r\nshot " +
                             std::to_string(k))
                       .Close());
    Source source(At(server, "http", "/snapshot.jpg"), {{"poll", "200"}});
    const readtest::Read read = ReadParts(source.get(), 3);
    EXPECT_EQ(read.parts, (std::vector<std::string>{"shot 1", "shot 2", "shot 3"})) << read.reason;
    EXPECT_EQ(read.seqs, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(read.types, (std::vector<std::string>{"image/jpeg", "image/jpeg", "image/jpeg"}));
    EXPECT_EQ(server.Accepted(), 3u);
}

}  // namespace
