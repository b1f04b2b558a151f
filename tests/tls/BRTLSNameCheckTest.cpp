#include "tls/BRTLSNameCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BRTLSNameCheckTest, DNSNames) {
    struct Case {
        const char* entry;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        {"localhost", "localhost", true},
        {"Cam.Example.ORG", "cam.example.org", true},
        {"cam.example.org", "cam.example.org.evil", false},
        {"cam.example.org", "am.example.org", false},
        // A wildcard is one whole left-most label, above at least two labels.
        {"*.example.org", "cam.example.org", true},
        {"*.example.org", "example.org", false},
        {"*.example.org", "a.cam.example.org", false},
        {"*.example.org", ".example.org", false},
        {"*.org", "example.org", false},
        {"w*.example.org", "www.example.org", false},
        {"*w.example.org", "ww.example.org", false},
        {"cam.*.org", "cam.example.org", false},
        {"*.*.org", "a.b.org", false},
        {"*", "localhost", false},
        // Malformed names on either side match nothing.
        {"", "", false},
        {"cam..org", "cam..org", false},
        {"cam.example.org.", "cam.example.org.", false},
        {"caf\xc3\xa9.example", "caf\xc3\xa9.example", false},
        {"cam example.org", "cam example.org", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " / " + c.host);
        EXPECT_EQ(BRTLSNameCheck::MatchesDNSName(c.entry, c.host), c.matches);
    }
}

TEST(BRTLSNameCheckTest, AddressLiterals) {
    const std::string loopback4("\x7f\x00\x00\x01", 4);
    const std::string loopback6 = std::string(15, '\0') + '\x01';
    const std::string mapped = std::string(10, '\0') + "\xff\xff\xc0\xa8\x01\x02";
    struct Case {
        const char* host;
        bool valid;
        std::string bytes;
    };
    const Case cases[] = {
        {"127.0.0.1", true, loopback4},
        {"255.255.255.255", true, std::string(4, '\xff')},
        {"::1", true, loopback6},
        {"0:0:0:0:0:0:0:1", true, loopback6},
        {"::", true, std::string(16, '\0')},
        {"::ffff:192.168.1.2", true, mapped},
        {"0:0:0:0:0:FFFF:c0a8:0102", true, mapped},
        {"2001:db8::8:800:200c:417a", true, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\x08\x08\0\x20\x0c\x41\x7a", 16)},
        {"1::", true, std::string("\0\x01", 2) + std::string(14, '\0')},
        // Not addresses.
        {"127.0.0", false, ""},
        {"127.0.0.1.", false, ""},
        {"127.0.0.256", false, ""},
        {"127.0.0.01", false, ""},
        {"1.2.3.4.5", false, ""},
        {"localhost", false, ""},
        {":::1", false, ""},
        {"1::2::3", false, ""},
        {"1:2:3:4:5:6:7:8:9", false, ""},
        {"1:2:3:4:5:6:7", false, ""},
        {"1:2:3:4::5:6:7:8", false, ""},
        {"1:2:3:4:5:6:7:8:", false, ""},
        {"12345::1", false, ""},
        {"::1.2.3.4:5", false, ""},
        {"fe80::1%eth0", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::string bytes;
        EXPECT_EQ(BRTLSNameCheck::AddressBytes(c.host, bytes), c.valid);
        if (c.valid) {
            EXPECT_EQ(bytes, c.bytes);
        }
        // An entry matches the address it holds, and nothing that is not one.
        EXPECT_EQ(BRTLSNameCheck::MatchesAddress(c.bytes, c.host), c.valid);
    }
    EXPECT_FALSE(BRTLSNameCheck::MatchesAddress(loopback4, "127.0.0.2"));
    EXPECT_FALSE(BRTLSNameCheck::MatchesAddress(loopback6, "127.0.0.1"));
    EXPECT_FALSE(BRTLSNameCheck::MatchesAddress(std::string(4, '\0'), "::"));
}

}  // namespace
