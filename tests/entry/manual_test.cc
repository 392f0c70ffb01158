/*
 * Checks the entry point's functions without running the program: the manual text in each language
 * against its golden file, which argument lists count as a help request, and which first argument
 * chooses window mode with what launch text. Argv builds a real argc/argv pair from a brace list,
 * so each function sees the layout a process gets, with the program name first and a null pointer
 * last.
 */
#include "entry/entry.h"
#include "entry/manual.h"
#include "tests/support/sandbox.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// argv as the process gets it: element 0 is the program.
class Argv
{
public:
    // storage_ begins with the program name, so argc counts it and argv()[1] is the first given
    // argument, as the failure messages assume.
    Argv(std::initializer_list<const char*> args) : storage_{"brennoway"}
    {
        storage_.insert(storage_.end(), args.begin(), args.end());
        // pointers_ points into storage_'s strings, so storage_ must not grow or be reallocated
        // after this loop.
        for (std::string& arg : storage_)
            pointers_.push_back(arg.data());
        // The trailing null matches the argv[argc] == nullptr rule that processes get.
        pointers_.push_back(nullptr);
    }
    [[nodiscard]] int argc() const { return static_cast<int>(storage_.size()); }
    [[nodiscard]] char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

// One golden file per language: manual.txt in Chinese, manual.en.txt in English.
TEST(ManualTest, MatchesTheGoldenFileByteForByte)
{
    using common::i18n::Language;
    const struct
    {
        Language language;
        const char* golden;
        const char* heading; // a line only that language's manual has
    } cases[] = {
        {Language::kChinese, BRENNOWAY_TEST_DATA "/manual.txt", "\n用法\n"},
        {Language::kEnglish, BRENNOWAY_TEST_DATA "/manual.en.txt", "\nUsage\n"},
    };
    for (const auto& c : cases)
    {
        const std::string golden = test_support::Sandbox::ReadFile(c.golden);
        ASSERT_FALSE(golden.empty()) << c.golden;
        // The produced manual must match its file byte for byte; the checks after it pin the
        // file's shape: no carriage returns, a final newline, the sample download address, and the
        // heading found only in that language.
        EXPECT_EQ(entry::ManualText(c.language), golden) << c.golden;
        EXPECT_EQ(golden.find('\r'), std::string::npos);
        EXPECT_NE(golden.rfind('\n'), std::string::npos);
        EXPECT_EQ(golden.back(), '\n');
        EXPECT_NE(golden.find("https://example.com/"), std::string::npos);
        EXPECT_NE(golden.find("/a.zip\n"), std::string::npos);
        EXPECT_NE(golden.find(c.heading), std::string::npos) << c.golden;
    }
}

// Help is found anywhere on the line and under many spellings of dashes, slashes and case, even as
// an option's value, while near misses such as "help", "--helpme" or a lone dash are not.
TEST(EntryTest, HelpIsRequestedByTheseArguments)
{
    struct
    {
        Argv args;
        bool expected;
    } cases[] = {
        {{"-h"}, true},
        {{"--help"}, true},
        {{"/?"}, true},
        {{"-?"}, true},
        {{"/help"}, true},
        {{"---HELP"}, true},
        {{"/-h"}, true},
        {{"--api", "status", "-H"}, true}, // anywhere on the line
        {{"help"}, false},
        {{"--helpme"}, false},
        {{"-"}, false},
        {{"--"}, false},
        {{"-x", "h"}, false},
        {{"--api", "add", "--url", "/h"}, true}, // an option value that reads as help still asks for it
        {{}, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(entry::IsHelpRequested(c.args.argc(), c.args.argv()), c.expected) << c.args.argv()[1];
}

// Only argv[1] decides: no argument, an empty one, URLs, plain words and "--gui" in any case give
// window mode, while other dash or slash arguments, including "--gui=1" and "/gui", give
// command-line mode.
TEST(EntryTest, OnlyTheFirstArgumentChoosesTheMode)
{
    using entry::Mode;
    struct
    {
        Argv args;
        Mode mode;
        const char* launch_text;
    } cases[] = {
        {{}, Mode::kWindow, ""},
        {{"--GUI", "word"}, Mode::kWindow, "--GUI word"},
        {{"--gui"}, Mode::kWindow, "--gui"},
        {{"foo", "--help"}, Mode::kWindow, "foo --help"},
        {{"https://example.com/a.zip"}, Mode::kWindow, "https://example.com/a.zip"},
        {{"https://example.com/a.zip", "HTTP://b.test/2"}, Mode::kWindow, "https://example.com/a.zip\nHTTP://b.test/2"},
        {{""}, Mode::kWindow, ""},
        {{" \t lead", "trail  "}, Mode::kWindow, "lead trail  "}, // leading blanks go, trailing stay
        {{"-x"}, Mode::kCommandLine, ""},
        {{"/gui"}, Mode::kCommandLine, ""},
        {{"--gui=1"}, Mode::kCommandLine, ""},
        {{"--api", "status"}, Mode::kCommandLine, ""},
        {{"/?"}, Mode::kCommandLine, ""},
    };
    for (auto& c : cases)
    {
        EXPECT_EQ(entry::ChooseMode(c.args.argc(), c.args.argv()), c.mode) << c.launch_text;
        // LaunchText is checked only in window mode: arguments joined by spaces with leading
        // blanks removed, and the two-URL case joined by a newline.
        if (c.mode == Mode::kWindow)
        {
            EXPECT_EQ(entry::LaunchText(c.args.argc(), c.args.argv()), c.launch_text);
        }
    }
}

} // namespace
