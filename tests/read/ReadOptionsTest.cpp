// The options of the reading interface, each key with a value it takes and
// one it refuses, and the reconnect schedule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read/BRReadOptions.h"
#include "read/BRReconnectBackoff.h"

namespace {

TEST(ReadOptionsTest, EveryKeyTakesItsValuesAndRefusesOthersNamingThem) {
    const std::string pin = std::string(64, 'a');
    const struct {
        const char* key;
        std::string good;
        std::string bad;
    } rows[] = {
        {"connect-timeout", "2500", "0"},
        {"read-timeout", "0", "5s"},
        {"stall-timeout", "0", "-1"},
        {"poll", "1000", "1.5"},
        {"max-part", "1048576", "268435457"},
        {"reconnect", "1", "maybe"},
        {"newest", "true", "2"},
        {"ca-file", "/etc/ssl/certs/ca.pem", ""},
        {"pin", "192.168.1.64=" + pin, "192.168.1.64=12:34"},
        {"user", "admin", "ad\nmin"},
        {"password", "secret", "se\rcret"},
        {"header", "X-Api-Key: 12345", "X-Api-Key 12345"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        BRReadOptions options;
        EXPECT_TRUE(options.Set(row.key, row.good)) << options.Reason();
        EXPECT_EQ(options.Reason(), "");
        const BRReadOptions::Settings before = options.Values();
        EXPECT_FALSE(options.Set(row.key, row.bad));
        EXPECT_EQ(options.Reason().rfind(std::string(row.key) + ": ", 0), 0u) << options.Reason();
        // A refused value changes nothing.
        EXPECT_EQ(options.Values().headers, before.headers);
        EXPECT_EQ(options.Values().maxPart, before.maxPart);
        EXPECT_EQ(options.Values().readMs, before.readMs);
    }
    BRReadOptions options;
    EXPECT_FALSE(options.Set("read_timeout", "10"));
    EXPECT_EQ(options.Reason(), "unknown option 'read_timeout'");
}

TEST(ReadOptionsTest, ValuesReplaceButHeadersAndPinsAdd) {
    BRReadOptions options;
    EXPECT_TRUE(options.Set("read-timeout", "10"));
    EXPECT_TRUE(options.Set("read-timeout", "20"));
    EXPECT_EQ(options.Values().readMs, 20);
    EXPECT_TRUE(options.Set("header", "X-One: 1"));
    EXPECT_TRUE(options.Set("header", "X-Two:2"));
    EXPECT_EQ(options.Values().headers, (std::vector<std::string>{"X-One: 1", "X-Two: 2"}));
    EXPECT_TRUE(options.Set("pin", std::string(64, 'a')));
    EXPECT_TRUE(options.Set("pin", "cam=" + std::string(64, 'b')));
    EXPECT_EQ(options.Values().pins, std::string(64, 'a') + " cam=" + std::string(64, 'b'));
    EXPECT_TRUE(options.Values().trustGiven);
}

// Header lines the library writes itself, or that would change how the
// request is framed, are refused; so is Authorization beside credentials,
// in either order.
TEST(ReadOptionsTest, RefusedHeaderLines) {
    for (const char* line : {"Host: other", "content-length: 5", "Transfer-Encoding: chunked", "Connection: close",
                             "X-Evil: a\r\nHost: b", ": empty name", "Bad Name: x"}) {
        SCOPED_TRACE(line);
        BRReadOptions options;
        EXPECT_FALSE(options.Set("header", line));
        EXPECT_TRUE(options.Values().headers.empty());
    }
    BRReadOptions first;
    ASSERT_TRUE(first.Set("user", "admin"));
    EXPECT_FALSE(first.Set("header", "Authorization: Bearer x"));
    EXPECT_NE(first.Reason().find("Authorization"), std::string::npos);
    BRReadOptions second;
    ASSERT_TRUE(second.Set("header", "Authorization: Bearer x"));
    EXPECT_FALSE(second.Set("password", "pw"));
    EXPECT_FALSE(second.Values().passwordGiven);
}

TEST(ReadOptionsTest, SecretHeadersAreTold) {
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "X-Api-Key", "X-Auth-Token"})
        EXPECT_TRUE(BRReadOptions::SecretHeader(name)) << name;
    for (const char* name : {"Accept-Language", "X-Camera", "User-Agent"})
        EXPECT_FALSE(BRReadOptions::SecretHeader(name)) << name;
}

// Openings at least 1 s apart for the first 10 s of an outage, then the
// wait doubling to 30 s; after a part, a loss that follows a long session is
// tried again at once, one that follows a short one a second after its
// opening.
TEST(ReconnectBackoffTest, Schedule) {
    BRReconnectBackoff backoff;
    const struct {
        int64_t attempt, failed, wait;
    } steps[] = {{0, 0, 1000},         {1000, 1300, 700},     {9000, 9000, 1000},    {10000, 10500, 2000},
                 {12500, 12500, 4000}, {16500, 16500, 8000},  {24500, 24500, 16000}, {40500, 40500, 30000},
                 {70500, 70500, 30000}};
    for (const auto& step : steps) {
        backoff.Attempt(step.attempt);
        EXPECT_EQ(backoff.Failed(step.failed), step.wait) << step.failed;
    }
    backoff.Attempt(80000);
    backoff.Succeeded();
    EXPECT_EQ(backoff.Failed(100000), 0);
    backoff.Attempt(100000);
    backoff.Succeeded();
    EXPECT_EQ(backoff.Failed(100200), 800) << "a stream that ended 200 ms after it opened";
    backoff.Attempt(101000);
    EXPECT_EQ(backoff.Failed(101001), 999);
    backoff.Attempt(111000);
    EXPECT_EQ(backoff.Failed(111000), 2000);
}

}  // namespace
