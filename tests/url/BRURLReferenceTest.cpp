#include "url/BRURLReference.h"

#include <gtest/gtest.h>

namespace {

// The examples of RFC 3986 section 5.4, on a base whose port is written out,
// as the parser always gives one.
TEST(BRURLReferenceTest, ResolvesTheExamplesOfTheRfc) {
    const BRURL base("http://a:80/b/c/d;p?q", 1);
    const struct {
        const char* reference;
        const char* path;
        const char* query;
        const char* fragment;
    } cases[] = {
        {"g", "/b/c/g", "", ""},
        {"./g", "/b/c/g", "", ""},
        {"g/", "/b/c/g/", "", ""},
        {"/g", "/g", "", ""},
        {"?y", "/b/c/d;p", "y", ""},
        {"g?y", "/b/c/g", "y", ""},
        {"#s", "/b/c/d;p", "q", "s"},
        {"g#s", "/b/c/g", "", "s"},
        {"g?y#s", "/b/c/g", "y", "s"},
        {";x", "/b/c/;x", "", ""},
        {"", "/b/c/d;p", "q", ""},
        {".", "/b/c/", "", ""},
        {"..", "/b/", "", ""},
        {"../g", "/b/g", "", ""},
        {"../..", "/", "", ""},
        {"../../g", "/g", "", ""},
        {"../../../g", "/g", "", ""},
        {"/./g", "/g", "", ""},
        {"/../g", "/g", "", ""},
        {"g.", "/b/c/g.", "", ""},
        {"..g", "/b/c/..g", "", ""},
        {"./g/.", "/b/c/g/", "", ""},
        {"g/../h", "/b/c/h", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const BRURL target = BRURLReference::Resolve(base, c.reference, 1);
        EXPECT_EQ(target.host, "a");
        EXPECT_EQ(target.port, "80");
        EXPECT_EQ(target.path, c.path);
        EXPECT_EQ(target.query, c.query);
        EXPECT_EQ(target.fragment, c.fragment);
    }
}

TEST(BRURLReferenceTest, AbsoluteAndNetworkPathReferencesNameTheirOwnHost) {
    const BRURL base("http://viewer:secret@camera1:8080/a/b", 1);
    const BRURL absolute = BRURLReference::Resolve(base, "http://camera2/x", 1);
    EXPECT_EQ(absolute.host, "camera2");
    EXPECT_EQ(absolute.port, "80");
    EXPECT_EQ(absolute.user, "");
    const BRURL network = BRURLReference::Resolve(base, "//camera3:81/y", 1);
    EXPECT_EQ(network.scheme, "http");
    EXPECT_EQ(network.host, "camera3");
    EXPECT_EQ(network.port, "81");
    EXPECT_EQ(network.path, "/y");
}

// A relative target stays on the base's authority, user information and
// IPv6 brackets included; a password may hold characters a URL could not.
TEST(BRURLReferenceTest, RelativeTargetKeepsTheAuthority) {
    BRURL base("http://[::1]:8080/a/b", 2);
    base.user = "viewer";
    base.password = "p@ss/word:1";
    const BRURL target = BRURLReference::Resolve(base, "../login", 2);
    EXPECT_EQ(target.host, "::1");
    EXPECT_EQ(target.port, "8080");
    EXPECT_EQ(target.path, "/login");
    EXPECT_EQ(target.user, "viewer");
    EXPECT_EQ(target.password, "p@ss/word:1");
    EXPECT_EQ(target.type, BR_URL_HTTP);
    EXPECT_EQ(target.direction, 2);
}

}  // namespace
