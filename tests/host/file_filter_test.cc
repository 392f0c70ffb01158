/*
 * Table tests for the file-dialog helpers: ParseFilter turns a "name|pattern|…" filter string into
 * typed entries, and ChooserGlobs turns a semicolon list of patterns into globs that match either
 * letter case.
 */
#include "host/file_filter.h"
#include "tests/support/chinese_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host
{
namespace
{

TEST(ParseFilter, Table)
{
    // Every result ends with this all-files entry, even for an empty filter or one made only of
    // separators.
    const FileType all{"所有文件 (*.*)", "*.*"};
    // Pieces alternate name and pattern: an empty name takes the pattern's text, a pair with an
    // empty pattern is dropped, and a lone pattern gets a generated name.
    const std::vector<std::pair<std::string, std::vector<FileType>>> cases = {
        {"", {all}},
        {"Images|*.png;*.jpg", {{"Images", "*.png;*.jpg"}, all}},
        {"|*.txt|Logs|", {{"*.txt", "*.txt"}, all}},
        {"*.csv", {{"匹配的文件 (*.csv)", "*.csv"}, all}},
        {"A|*.a|B|*.b|C", {{"A", "*.a"}, {"B", "*.b"}, all}}, // a last piece without a partner is dropped
        {"|", {all}},
        {"||||", {all}},
        {"视频|*.mp4;*.mkv", {{"视频", "*.mp4;*.mkv"}, all}},
    };
    for (const auto& [filter, want] : cases)
        EXPECT_EQ(ParseFilter(filter), want) << "filter: " << filter;
}

TEST(ChooserGlobs, MatchLetterCaseAndAllFiles)
{
    // Each ASCII letter becomes a two-case class while digits and non-ASCII text stay, "*.*"
    // becomes "*", and empty pieces between semicolons vanish.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"*.png", {"*.[pP][nN][gG]"}},
        {"*.png;*.JPG", {"*.[pP][nN][gG]", "*.[jJ][pP][gG]"}},
        {"*.*", {"*"}},
        {"*.mp4;;", {"*.[mM][pP]4"}},
        {"*.[ch]", {"*.[ch]"}}, // a class the page wrote stays as written
        {"报告*.txt", {"报告*.[tT][xX][tT]"}},
        {"", {}},
    };
    for (const auto& [pattern, want] : cases)
        EXPECT_EQ(ChooserGlobs(pattern), want) << pattern;
}

} // namespace
} // namespace host
