// One field list reads block after block (the part headers of a stream use
// one, so that its storage serves again): each parse must leave exactly the
// fields of its own block, folded values joined, nothing of the last one.

#include <gtest/gtest.h>

#include "http/BRHTTPFields.h"

namespace {

TEST(BRHTTPFieldsTest, EachParseLeavesOnlyItsOwnFields) {
    BRHTTPFields fields;
    ASSERT_TRUE(fields.Parse("Content-Type: image/jpeg\r\nContent-Length: 2400\r\nX-Sent-Monotonic-Us: 12345678901234"));
    ASSERT_EQ(fields.List().size(), 3u);

    ASSERT_TRUE(fields.Parse("content-type: text/plain\r\nX-Long: a\r\n  b"));
    ASSERT_EQ(fields.List().size(), 2u);
    EXPECT_EQ(fields.Find("Content-Length"), nullptr);
    ASSERT_NE(fields.Find("Content-Type"), nullptr);
    EXPECT_EQ(*fields.Find("Content-Type"), "text/plain");
    ASSERT_NE(fields.Find("X-Long"), nullptr);
    EXPECT_EQ(*fields.Find("X-Long"), "a b");

    // A block that breaks the grammar after a good line keeps what came
    // before it, and nothing older.
    EXPECT_FALSE(fields.Parse("A: 1\r\nBad Name: x"));
    ASSERT_EQ(fields.List().size(), 1u);
    EXPECT_EQ(fields.Find("X-Long"), nullptr);
}

}  // namespace
