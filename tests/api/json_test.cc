/*
 * Pins the flat JSON reader, the object it fills and the text writers. ParseFlatObject reads a
 * one-level object into a JsonObject whose members keep first-seen order and are matched ignoring
 * case, and each failure is checked by its exact error text. GetInt and GetString convert between
 * kinds on lookup, while AppendJsonString and JsonWriter output is compared byte for byte.
 */
#include "api/protocol/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace
{

using api::AppendJsonString;
using api::JsonObject;
using api::JsonValue;
using api::JsonWriter;
using api::ParseFlatObject;

// std::string lets an input carry embedded NUL bytes.
struct ErrorCase
{
    std::string input;
    const char* error;
};

TEST(FlatObjectReader, ErrorTexts)
{
    // Each error names the first token refused: no '{' after whitespace (a leading NUL included),
    // a key that is not a quoted string, a nested array or object, or a value not followed by a
    // comma or '}'. Raw bytes below 0x20 are refused inside strings, and an embedded NUL leaves
    // the string unterminated.
    const ErrorCase cases[] = {
        {"", "request must be a JSON object"},
        {"   \t\r\n", "request must be a JSON object"},
        {"[1]", "request must be a JSON object"},
        {std::string("\0{}", 3), "request must be a JSON object"},
        {"{a:1}", "expected string"},
        {"{,}", "expected string"},
        {"{\"a\" 1}", "expected colon"},
        {"{\"a\"", "expected colon"},
        {"{\"a\":", "unexpected end"},
        {"{\"a\":   ", "unexpected end"},
        {"{\"a\":[1]}", "nested values are not supported"},
        {"{\"a\":{\"b\":1}}", "nested values are not supported"},
        {"{\"a\":x}", "bad value"},
        {"{\"a\":}", "bad value"},
        {"{\"a\":1 \"b\":2}", "expected comma or closing brace"},
        {"{\"a\":truex}", "expected comma or closing brace"},
        {"{\"a\":1", "expected comma or closing brace"},
        {"{\"a\":\"abc", "unterminated string"},
        {"{\"ab", "unterminated string"},
        {std::string("{\"a\":\"x\0y\"}", 11), "unterminated string"},
        {"{\"a\":\"x\ty\"}", "control character in string"},
        {"{\"a\":\"x\x1fy\"}", "control character in string"},
        {"{\"a\":\"\\x\"}", "bad escape"},
        {"{\"a\":\"\\", "bad escape"},
        {"{\"a\":\"\\u12\"}", "bad unicode escape"},
        {"{\"a\":\"\\u12G4\"}", "bad unicode escape"},
        {"{\"a\":\"\\u", "bad unicode escape"},
    };
    for (const ErrorCase& c : cases)
    {
        JsonObject object;
        std::string error;
        EXPECT_FALSE(ParseFlatObject(c.input, object, error)) << c.input;
        EXPECT_EQ(error, c.error) << c.input;
    }
}

TEST(FlatObjectReader, AcceptsTheLenientForms)
{
    // Whitespace around tokens, a comma before the closing brace and any text after it are all
    // accepted.
    const char* const accepted[] = {
        "{}", " {\"a\" : 1 , }", "{\"a\":1} trailing", "{\"a\":1}{\"b\":2}", "{\"a\":null,\"b\":false,\"c\":true}",
    };
    for (const char* input : accepted)
    {
        JsonObject object;
        std::string error;
        EXPECT_TRUE(ParseFlatObject(input, object, error)) << input << ": " << error;
        EXPECT_TRUE(error.empty());
    }
    JsonObject object;
    std::string error;
    // Only the first object is read, so the second adds nothing.
    ASSERT_TRUE(ParseFlatObject("{\"a\":1}{\"b\":2}", object, error));
    ASSERT_EQ(object.Members().size(), 1u);
}

TEST(FlatObjectReader, LaterKeyReplacesInPlaceIgnoringCase)
{
    JsonObject object;
    std::string error;
    // The later "a" replaces "A" at its first position and takes over the key's spelling, so "x"
    // stays second.
    ASSERT_TRUE(ParseFlatObject(R"({"A":1,"x":"y","a":2})", object, error));
    ASSERT_EQ(object.Members().size(), 2u);
    EXPECT_EQ(object.Members()[0].first, "a");
    EXPECT_EQ(object.Members()[0].second.kind, JsonValue::Kind::kInteger);
    EXPECT_EQ(object.Members()[0].second.integer, 2);
    EXPECT_EQ(object.Members()[1].first, "x");
}

// A request of hundreds of thousands of members, some repeated in other letter cases, is read
// whole: each member lands once, in first-seen position, with its last value. (Reading it used to
// take minutes, one scan of the object per member.)
TEST(FlatObjectReader, ManyMembersWithRepeats)
{
    constexpr int kMembers = 359000;
    std::string body = "{";
    for (int i = 0; i < kMembers; ++i)
        body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // "K7" repeats member 7 in another case, so the count is kMembers plus one for cmd, and member
    // 7 carries the later spelling and value.
    body += R"("K7":"again","cmd":"status"})";
    JsonObject object;
    std::string error;
    ASSERT_TRUE(ParseFlatObject(body, object, error)) << error;
    ASSERT_EQ(object.Members().size(), static_cast<std::size_t>(kMembers) + 1);
    EXPECT_EQ(object.Members()[7].first, "K7");
    EXPECT_EQ(object.GetString("k7", ""), "again");
    EXPECT_EQ(object.GetInt("K358999", 0), 358999);
    EXPECT_EQ(object.GetString("CMD", ""), "status");
    EXPECT_EQ(object.Find("k359000"), nullptr);
}

struct NumberCase
{
    const char* literal;
    const char* text;
    std::int64_t value;
};

TEST(FlatObjectReader, NumbersKeepTheirTextAndReadTheLeadingInteger)
{
    // Every number is kind integer with its original text kept; integer holds only the leading
    // signed digits, so "12.5" gives 12, "1e3" gives 1, a lone or doubled sign gives 0, and values
    // beyond int64 clamp to its limits.
    const NumberCase cases[] = {
        {"7", "7", 7},
        {"-12", "-12", -12},
        {"+5", "+5", 5},
        {"12.5", "12.5", 12},
        {"1e3", "1e3", 1},
        {"-", "-", 0},
        {"--5", "--5", 0},
        {"99999999999999999999", "99999999999999999999", std::numeric_limits<std::int64_t>::max()},
        {"-99999999999999999999", "-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
    };
    for (const NumberCase& c : cases)
    {
        JsonObject object;
        std::string error;
        ASSERT_TRUE(ParseFlatObject(std::string("{\"n\":") + c.literal + "}", object, error)) << c.literal;
        const JsonValue* value = object.Find("N");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->kind, JsonValue::Kind::kInteger);
        EXPECT_EQ(value->text, c.text);
        EXPECT_EQ(value->integer, c.value) << c.literal;
    }
}

struct StringCase
{
    const char* literal;
    std::string decoded;
};

TEST(FlatObjectReader, StringEscapes)
{
    const StringCase cases[] = {
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u4E2D")", "A\xC3\xA9\xE4\xB8\xAD"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d")", "\xED\xA0\xBD"},
        {R"("\ud83d\u0041")", "\xED\xA0\xBD"
                              "A"},
        {R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD"},
        {R"("x\u0000y")", std::string("x\0y", 3)},
        {"\"\xE4\xB8\xAD\xFF\"", "\xE4\xB8\xAD\xFF"},
    };
    for (const StringCase& c : cases)
    {
        JsonObject object;
        std::string error;
        ASSERT_TRUE(ParseFlatObject(std::string("{\"s\":") + c.literal + "}", object, error)) << c.literal << error;
        EXPECT_EQ(object.GetString("s", "?"), c.decoded) << c.literal;
    }
}

TEST(JsonObjectLookup, GetIntAndGetString)
{
    JsonObject object;
    std::string error;
    ASSERT_TRUE(ParseFlatObject(
        R"({"s":"7","e":"","t":true,"f":false,"n":null,"w":"  -42abc","x":"abc","i":12,"big":"123456789012345678901"})",
        object, error));
    // A string converts by its leading integer after whitespace ("abc" gives 0), but an empty
    // string, null or absent key gives the default; booleans read as 1 and 0, and overflow clamps
    // as in parsing.
    EXPECT_EQ(object.GetInt("s", 0), 7);
    EXPECT_EQ(object.GetInt("e", 9), 9);
    EXPECT_EQ(object.GetInt("t", 9), 1);
    EXPECT_EQ(object.GetInt("f", 9), 0);
    EXPECT_EQ(object.GetInt("n", 9), 9);
    EXPECT_EQ(object.GetInt("w", 9), -42);
    EXPECT_EQ(object.GetInt("x", 9), 0);
    EXPECT_EQ(object.GetInt("I", 9), 12);
    EXPECT_EQ(object.GetInt("absent", 9), 9);
    EXPECT_EQ(object.GetInt("big", 0), std::numeric_limits<std::int64_t>::max());

    // Numbers and booleans come back as their text, and null as an empty string, not the default.
    EXPECT_EQ(object.GetString("S", "d"), "7");
    EXPECT_EQ(object.GetString("i", "d"), "12");
    EXPECT_EQ(object.GetString("t", "d"), "true");
    EXPECT_EQ(object.GetString("f", "d"), "false");
    EXPECT_EQ(object.GetString("n", "d"), "");
    EXPECT_EQ(object.GetString("absent", "d"), "d");
}

TEST(JsonObjectLookup, SettersReplaceOrAppend)
{
    JsonObject object;
    object.SetInt("id", 3);
    object.SetString("url", std::string_view("a"));
    // Setting "ID" replaces "id" in place and takes its spelling, as repeats do when parsing; the
    // UTF-16 setter stores UTF-8.
    object.SetInt("ID", -5);
    object.SetString("Url", std::u16string_view(u"\u4E2D"));
    ASSERT_EQ(object.Members().size(), 2u);
    EXPECT_EQ(object.Members()[0].first, "ID");
    EXPECT_EQ(object.Members()[0].second.text, "-5");
    EXPECT_EQ(object.GetInt("id", 0), -5);
    EXPECT_EQ(object.GetString("url", ""), "\xE4\xB8\xAD");
}

TEST(AppendJsonString, EscapesOnlyWhatItMust)
{
    std::string out;
    AppendJsonString(out, std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f\xE4\xB8\xAD\0", 15));
    EXPECT_EQ(out, std::string_view("\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001F/\x7f\xE4\xB8\xAD\\u0000\""));
}

TEST(JsonWriterTest, PlacesCommasAndKeys)
{
    JsonWriter writer;
    // Commas go between siblings in objects and arrays alike, and Key writes its name and colon
    // before the next value.
    writer.BeginObject().Key("a").Int(-1).Key("b").BeginArray().Bool(true).Bool(false).EndArray().EndObject();
    EXPECT_EQ(writer.Text(), R"({"a":-1,"b":[true,false]})");

    JsonWriter nested;
    nested.BeginObject()
        .UInt("u", 18446744073709551615ull)
        .String("s", "x\"y")
        .Key("o")
        .BeginObject()
        .EndObject()
        .Key("l")
        .BeginArray()
        .BeginObject()
        .Int("i", 1)
        .EndObject()
        .BeginObject()
        .EndObject()
        .EndArray()
        .Key("w")
        .WideString(u"\u4E2D")
        .EndObject();
    EXPECT_EQ(nested.Text(),
              "{\"u\":18446744073709551615,\"s\":\"x\\\"y\",\"o\":{},\"l\":[{\"i\":1},{}],\"w\":\"\xE4\xB8\xAD\"}");
}

TEST(JsonWriterTest, MisplacedCallsWriteNothing)
{
    JsonWriter writer;
    // Key inside an array, EndObject with an array open and EndArray with nothing open are each
    // ignored, while Int(1) still lands in the array.
    writer.BeginArray().Key("k").Int(1).EndObject().EndArray().EndArray();
    EXPECT_EQ(writer.Text(), "[1]");
}

} // namespace
