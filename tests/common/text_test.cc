/*
 * Tests the text helpers: trimming, counting UTF-16 units of UTF-8 text, cutting UTF-8 prefixes by
 * units or bytes without splitting a character, replacing invalid UTF-8, and joining paths.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace
{

TEST(TextTest, TrimRemovesOnlySpaceTabCrLf)
{
    EXPECT_EQ(common::Trim(" \t\r\nabc \r\n\t "), "abc");
    // The vertical tab is not in the trimmed set, so this string comes back unchanged.
    EXPECT_EQ(common::Trim("\v x\v"), "\v x\v");
    EXPECT_EQ(common::Trim("   "), "");
}

TEST(TextTest, Utf16LengthCountsSurrogatePairsAsTwo)
{
    const struct
    {
        const char* text;
        std::size_t units;
    } cases[] = {{"", 0}, {"abc", 3}, {"汲川", 2}, {"\xF0\x9F\x98\x80", 2}, {"a\xC3\xA9", 2}};
    for (const auto& c : cases)
        EXPECT_EQ(common::Utf16Length(c.text), c.units) << c.text;
}

TEST(TextTest, PrefixesNeverCutInsideACharacter)
{
    const std::string text = "a汲\xF0\x9F\x98\x80z";
    EXPECT_EQ(common::Utf8PrefixByUtf16Units(text, 2), "a汲");
    EXPECT_EQ(common::Utf8PrefixByUtf16Units(text, 3), "a汲"); // a pair does not fit in one unit
    EXPECT_EQ(common::Utf8PrefixByUtf16Units(text, 4), "a汲\xF0\x9F\x98\x80");
    // "a" takes one byte and 汲 three more, so a 3-byte limit keeps only "a" and 4 bytes keeps
    // both.
    EXPECT_EQ(common::Utf8PrefixByBytes(text, 3), "a");
    EXPECT_EQ(common::Utf8PrefixByBytes(text, 4), "a汲");
}

TEST(TextTest, InvalidUtf8BecomesReplacementCharacter)
{
    EXPECT_EQ(common::SanitizeUtf8("a\xFFz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(common::SanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong
    EXPECT_EQ(common::Utf16ToUtf8(common::Utf8ToUtf16("汲川 ok")), "汲川 ok");
}

TEST(TextTest, JoinPathAddsOneSeparator)
{
    EXPECT_EQ(common::JoinPath("/a", "b"), "/a/b");
    EXPECT_EQ(common::JoinPath("/a/", "b"), "/a/b");
}

} // namespace
