#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{

struct DecodeCase
{
    const char* input;
    std::optional<std::string> expected;
};

TEST(Base64Test, DecodesTable)
{
    const DecodeCase cases[] = {
        {"", std::string()},
        {"aGVsbG8=", std::string("hello")},
        {"aGVsbG8", std::string("hello")},          // padding may be missing
        {"aGk", std::string("hi")},                 // three characters, two bytes
        {"aG", std::string("h")},                   // two data characters, no "=": one byte
        {"a", std::string()},                       // six bits make no byte
        {" aG\tVs\r\nbG8= ", std::string("hello")}, // white space anywhere
        {"aGVsbG8===\n =", std::string("hello")},   // more "=" and white space after the end
        {"+/+/", std::string("\xfb\xff\xbf", 3)},   // the two non-alphanumeric characters
        {"AAEC", std::string("\x00\x01\x02", 3)},   // zero bytes survive
        {"aGVsbG8=aGk=", std::nullopt},             // data after "="
        {"aGV-bG8=", std::nullopt},                 // URL-safe alphabet is not accepted
        {"aGV_bG8=", std::nullopt},
        {"aGVs\vbG8=", std::nullopt},   // only tab, LF, CR and space are skipped
        {"aGVs\xc3\xa9", std::nullopt}, // non-ASCII
    };
    for (const DecodeCase& c : cases)
        EXPECT_EQ(common::DecodeBase64(c.input), c.expected) << '"' << c.input << '"';
}

TEST(Base64Test, EmbeddedNulIsRejected)
{
    EXPECT_EQ(common::DecodeBase64(std::string_view("aG\0Vs", 5)), std::nullopt);
}

TEST(Base64Test, EncodeRoundTripsEveryLengthAndByte)
{
    std::string bytes;
    for (int i = 0; i < 300; ++i)
    {
        const std::string encoded = common::EncodeBase64(bytes);
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(common::DecodeBase64(encoded), bytes) << "length " << bytes.size();
        bytes.push_back(static_cast<char>(i * 7 + 3));
    }
    EXPECT_EQ(common::EncodeBase64("hello"), "aGVsbG8=");
    EXPECT_EQ(common::EncodeBase64("hi!"), "aGkh");
    EXPECT_EQ(common::EncodeBase64("h"), "aA==");
}

TEST(Base64Test, LongInputDecodesWithoutLosingBits)
{
    std::string bytes(100000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 8));
    EXPECT_EQ(common::DecodeBase64(common::EncodeBase64(bytes)), bytes);
}

} // namespace
