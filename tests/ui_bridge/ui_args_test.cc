#include "ui_bridge/ui_args.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

struct SplitCase
{
    const char* text;
    Args expected;
};

TEST(UiArgsTest, SplitsLikeACommandLine)
{
    const SplitCase cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"--ui poll", {"--ui", "poll"}},
        {"  --ui\t\tpoll  --max 5 ", {"--ui", "poll", "--max", "5"}},
        {"--ui add --url \"http://h/a b.zip\"", {"--ui", "add", "--url", "http://h/a b.zip"}},
        {"a\"b c\"d e", {"ab cd", "e"}},              // quotes group inside one argument
        {"\"\" x", {"", "x"}},                        // an empty quoted argument is still one
        {"a\\b c\\\\d", {"a\\b", "c\\\\d"}},          // backslashes alone are literal
        {"a\\\"b", {"a\"b"}},                         // one backslash escapes the quote
        {"a\\\\\"b c\"", {"a\\b c"}},                 // two backslashes: one, and the quote groups
        {"a\\\\\\\"b", {"a\\\"b"}},                   // three: one backslash and a literal quote
        {"\"a\"\"b\" c", {"a\"b", "c"}},              // a doubled quote inside quotes is literal
        {"\"unterminated arg", {"unterminated arg"}}, // an open quote runs to the end
        {"x\ny", {"x\ny"}},                           // only space and tab separate
        {"中文 参数", {"中文", "参数"}},
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(ui_bridge::SplitUiArguments(c.text), c.expected) << '[' << c.text << ']';
}

TEST(UiArgsTest, QuotedArgumentsSplitBackUnchanged)
{
    const Args originals = {"",        "plain",         "two words", "tab\there", "q\"uote", "\"",   "\\",
                            "trail\\", "trail space\\", "\\\\\"",    "a\\\\b c",  "\"\"",    "中 文"};
    std::string line;
    for (const std::string& arg : originals)
        line += ui_bridge::QuoteUiArgument(arg) + " ";
    EXPECT_EQ(ui_bridge::SplitUiArguments(line), originals) << line;
}

TEST(UiArgsTest, FindsTheFirstOptionFromIndexTwo)
{
    const Args args = {"--ui", "--id", "--ID", "7", "--id", "9", "--max"};
    EXPECT_EQ(ui_bridge::FindUiOption(args, "--id"), "7"); // index 1 is the sub-command, not an option
    EXPECT_EQ(ui_bridge::FindUiOption(args, "--max"), ""); // stands last
    EXPECT_EQ(ui_bridge::FindUiOption(args, "--url"), ""); // absent
    EXPECT_EQ(ui_bridge::FindUiOption({"--ui", "add", "--URL", "x"}, "--url"), "x");
}

struct IntegerCase
{
    const char* text;
    std::int32_t expected;
};

TEST(UiArgsTest, ParsesIntegersLikeStrtol)
{
    constexpr std::int32_t kFallback = -77;
    const IntegerCase cases[] = {
        {"12", 12},
        {"12abc", 12},
        {"  \t\n+5", 5},
        {"-3", -3},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
        {"", kFallback},
        {"abc", kFallback},
        {"+", kFallback},
        {"- 5", kFallback},
        {"+-5", kFallback},
        {"0x10", 0},
        {"１２", kFallback}, // full-width digits are not digits
    };
    for (const IntegerCase& c : cases)
        EXPECT_EQ(ui_bridge::ParseUiInteger(c.text, kFallback), c.expected) << '"' << c.text << '"';
}

} // namespace
