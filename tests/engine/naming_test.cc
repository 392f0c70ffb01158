#include "common/text.h"
#include "engine/engine_state.h"
#include "engine/file_naming.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace engine
{
namespace
{

struct DecodeCase
{
    std::string in;
    std::string want;
};

TEST(PercentDecode, Table)
{
    const std::vector<DecodeCase> cases = {
        {"%41%42c", "ABc"},
        {"%e4%b8%ad%E6%96%87", "中文"},
        {"50%25", "50%"},
        {"%4", "%4"},              // the second digit is missing
        {"abc%", "abc%"},          // a % among the last two characters is literal
        {"a%4g", "a%4g"},          // not hexadecimal
        {"a%00b", "a"},            // an encoded zero byte ends the text
        {"%FFx", "\xEF\xBF\xBDx"}, // invalid UTF-8 becomes U+FFFD
        {"中文", "中文"},          // characters above U+007F keep their bytes
        {"+plus", "+plus"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PercentDecode(c.in), c.want) << c.in;
}

TEST(SanitizeFileName, Table)
{
    const std::vector<DecodeCase> cases = {
        {"a:b?.txt", "a_b_.txt"},
        {"q\"*<>|.bin", "q_____.bin"},
        {"tab\there\x01", "tab_here_"},
        {". . .", "download"},
        {"", "download"},
        {"name. . ", "name"},
        {"  lead.txt", "  lead.txt"}, // leading spaces and dots stay
        {"..hidden", "..hidden"},
        {"aux", "_aux"},
        {"LPT1.log", "_LPT1.log"},
        {"CON.txt", "_CON.txt"},
        {"con.tar.gz", "con.tar.gz"}, // only the last extension is removed before the comparison
        {"com10", "com10"},
        {"dir/sub\\file.zip", "file.zip"},
        {"..", "download"},
        {"\xFF\xFEname", "\xEF\xBF\xBD\xEF\xBF\xBDname"},
        // The record's endings are never a target's: they would be overwritten and deleted as records.
        {"report.pdf.bnw", "report.pdf.bnw_"},
        {"a.bnw.tmp", "a.bnw.tmp_"},
        {".bnw", ".bnw_"},
        {"notes.bnwx", "notes.bnwx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SanitizeFileName(c.in), c.want) << c.in;
}

TEST(SanitizeFileName, ShortensKeepingAShortExtension)
{
    const std::string tar = std::string(293, 'a') + ".tar.gz";
    const std::string cut = SanitizeFileName(tar);
    EXPECT_EQ(cut.size(), 180u);
    EXPECT_EQ(cut, std::string(177, 'a') + ".gz");

    const std::string long_ext = std::string(100, 'b') + "." + std::string(199, 'c');
    EXPECT_EQ(SanitizeFileName(long_ext), long_ext.substr(0, 180));

    EXPECT_EQ(SanitizeFileName(std::string(180, 'x')), std::string(180, 'x'));
}

TEST(SanitizeFileName, FitsTheByteLimitWithoutCuttingACharacter)
{
    struct Case
    {
        std::string name;
        std::string want;
    };
    std::string cjk;
    for (int i = 0; i < 300; ++i)
        cjk += "中";
    std::string emoji;
    std::string two_byte;
    for (int i = 0; i < 170; ++i)
        two_byte += "é";
    for (int i = 0; i < 100; ++i)
        emoji += "😀";
    const std::vector<Case> cases = {
        // 180 units would be 532 bytes: cut to 236 bytes, rounded down to whole characters.
        {cjk + ".txt", cjk.substr(0, std::size_t{78} * 3) + ".txt"},
        // Surrogate pairs: 176 units are 88 characters; the bytes allow 59.
        {emoji + ".txt", emoji.substr(0, std::size_t{59} * 4) + ".txt"},
        // Under 180 units but over 240 bytes.
        {two_byte + ".txt", two_byte.substr(0, std::size_t{118} * 2) + ".txt"},
    };
    for (const auto& c : cases)
    {
        const std::string got = SanitizeFileName(c.name);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), kMaxNameBytes);
        EXPECT_LE(common::Utf16Length(got), kMaxNameUnits);
        EXPECT_EQ(common::SanitizeUtf8(got), got);
    }
}

struct DeriveCase
{
    std::string disposition;
    std::string url;
    std::string want;
};

TEST(DeriveFileName, Table)
{
    const std::vector<DeriveCase> cases = {
        {"attachment; filename*=UTF-8''%E4%B8%AD%E6%96%87.txt", "http://h/x.bin", "中文.txt"},
        {"attachment; filename=\"plain.txt\"; filename*=UTF-8''fancy.txt", "http://h/x", "fancy.txt"},
        {"attachment; filename*=UTF-8''; filename=\"plain.txt\"", "http://h/x", "plain.txt"},
        {"attachment; filename*=iso-8859-1''%C3%A9t%C3%A9.txt", "", "été.txt"}, // always read as UTF-8
        {"attachment; filename*=bare.txt; x=1", "", "bare.txt"},
        {"attachment; filename=\"a b;c.txt\"", "http://h/x", "a b;c.txt"},
        {"attachment; filename=  x.bin ; size=3", "http://h/y", "x.bin"},
        {"attachment; filename=\"open.txt", "http://h/y", "_open.txt"}, // no closing quote
        {"ATTACHMENT; FILENAME=\"Up.TXT\"", "http://h/y", "Up.TXT"},
        {"attachment; filename=\"%E6%96%87.txt\"", "", "文.txt"},
        {"inline", "http://h/files/report%20final.pdf?id=7", "report final.pdf"},
        {"", "http://h/files/report%20final.pdf?id=7", "report final.pdf"},
        {"", "http://h/dir/", "download"},
        {"", "http://h/a.txt#frag", "a.txt#frag"}, // a fragment is not removed
        {"", "http://h/q?x=/y/z.txt", "q"},
        {"", "http://h/abc%00def.txt", "abc"},
        {"", "http://h/a\\b.txt", "b.txt"},
        {"", "", "download"},
        // Whatever the server sends stays one component inside the download folder.
        {"attachment; filename=\"../../etc/passwd\"", "http://h/x", "passwd"},
        {"attachment; filename=\"..%2F..%2F.bashrc\"", "http://h/x", ".bashrc"},
        {"attachment; filename=..", "http://h/x", "download"},
        {"", "http://h/%2E%2E", "download"},
        {"", "http://h/a%2Fb%5Cc.txt", "c.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeriveFileName(c.disposition, c.url), c.want) << c.disposition << " | " << c.url;
}

TEST(FallbackFileName, HasTheTimeStampShape)
{
    EXPECT_TRUE(std::regex_match(FallbackFileName(), std::regex("download-[0-9]{8}-[0-9]{6}")));
}

TEST(PickUniquePath, NumbersTheTimeStampAndGivesUpWhenEverythingIsTaken)
{
    std::vector<std::string> tried;
    const auto all_taken = [&tried](const std::string& candidate)
    {
        tried.push_back(candidate);
        return Claim::kTaken;
    };
    EXPECT_EQ(PickUniquePath("/d", "a.txt", all_taken), "");
    ASSERT_EQ(tried.size(), 2000u);
    EXPECT_EQ(tried[999], "/d/a (999).txt");
    EXPECT_TRUE(std::regex_match(tried[1000], std::regex("/d/download-[0-9]{8}-[0-9]{6}")));
    EXPECT_EQ(tried[1001], tried[1000] + " (1)");

    // A folder where nothing can be created stops the search at once.
    int calls = 0;
    EXPECT_EQ(PickUniquePath("/d", "a.txt",
                             [&calls](const std::string&)
                             {
                                 ++calls;
                                 return Claim::kFailed;
                             }),
              "");
    EXPECT_EQ(calls, 1);
}

class MakeUniquePathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EngineOptions options;
        options.start_launcher = false;
        engine_ = EngineFactory::Create(sandbox_.Path(), options);
        ASSERT_TRUE(engine_);
    }

    DownloadTask& NewTask()
    {
        // A link of its own for each task: the engine refuses a link a listed task still has.
        const std::int32_t id = engine_->AddTask("http://127.0.0.1/x" + std::to_string(++made_));
        std::scoped_lock lock(state().table_lock);
        if (DownloadTask* task = state().table.FindLocked(id))
            return *task;
        throw std::logic_error("task not found");
    }

    DownloadEngine::State& state() { return engine_->state(); }
    std::string Dir() const { return sandbox_.Path() + "/"; }
    int made_ = 0;

    test_support::Sandbox sandbox_;
    std::unique_ptr<DownloadEngine> engine_;
};

TEST_F(MakeUniquePathTest, NumbersTakenNamesBeforeTheExtension)
{
    sandbox_.WriteFile("file.txt", "x");
    for (int n = 1; n <= 3; ++n)
    {
        DownloadTask& task = NewTask();
        const std::string path = MakeUniquePath(state(), task, "file.txt");
        EXPECT_EQ(path, Dir() + "file (" + std::to_string(n) + ").txt");
        std::scoped_lock lock(state().table_lock);
        EXPECT_EQ(task.path, path);
    }
}

TEST_F(MakeUniquePathTest, SplitsAtTheLastDot)
{
    struct Case
    {
        std::string name;
        std::string want;
    };
    const std::vector<Case> cases = {
        {".bashrc", " (1).bashrc"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"noext", "noext (1)"},
    };
    for (const auto& c : cases)
    {
        sandbox_.WriteFile(c.name, "x");
        EXPECT_EQ(MakeUniquePath(state(), NewTask(), c.name), Dir() + c.want);
    }
}

TEST_F(MakeUniquePathTest, AFolderADanglingLinkAndARemovedTaskHoldTheirNames)
{
    sandbox_.WriteFile("sub/inner", "x");
    EXPECT_EQ(MakeUniquePath(state(), NewTask(), "sub"), Dir() + "sub (1)");

    ASSERT_EQ(::symlink("/nonexistent-target", (Dir() + "link").c_str()), 0);
    EXPECT_EQ(MakeUniquePath(state(), NewTask(), "link"), Dir() + "link (1)");

    DownloadTask& first = NewTask();
    ASSERT_EQ(MakeUniquePath(state(), first, "same.bin"), Dir() + "same.bin");
    {
        std::scoped_lock lock(state().table_lock);
        state().table.MarkRemovedLocked(first);
    }
    EXPECT_EQ(MakeUniquePath(state(), NewTask(), "same.bin"), Dir() + "same (1).bin");
}

// A task holds its name even when its file is gone from disk, and gives it up once it leaves the table.
TEST_F(MakeUniquePathTest, ANameIsHeldUntilItsTaskLeavesTheTable)
{
    DownloadTask& first = NewTask();
    const std::int32_t first_id = first.id;
    ASSERT_EQ(MakeUniquePath(state(), first, "same.bin"), Dir() + "same.bin");
    ASSERT_EQ(::unlink((Dir() + "same.bin").c_str()), 0);
    EXPECT_EQ(MakeUniquePath(state(), NewTask(), "same.bin"), Dir() + "same (1).bin");

    engine_->RemoveTask(first_id);
    EXPECT_EQ(MakeUniquePath(state(), NewTask(), "same.bin"), Dir() + "same.bin");
}

TEST_F(MakeUniquePathTest, ConcurrentCallersNeverShareAPath)
{
    constexpr int kThreads = 8;
    std::vector<DownloadTask*> tasks;
    tasks.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i)
        tasks.push_back(&NewTask());
    std::vector<std::string> paths(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { paths[i] = MakeUniquePath(state(), *tasks[i], "race.iso"); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), static_cast<std::size_t>(kThreads));
}

// Every name handed out exists on disk at once, so nothing else can take it: also the time-stamped
// names given once all 999 numbered ones are taken, which tasks named in one second share.
TEST_F(MakeUniquePathTest, TheFallbackNamesAreUniqueAndCreated)
{
    sandbox_.WriteFile("same.bin", "x");
    for (int n = 1; n <= kMaxUniqueSuffix; ++n)
        sandbox_.WriteFile("same (" + std::to_string(n) + ").bin", "x");
    std::set<std::string> paths;
    for (int i = 0; i < 4; ++i)
    {
        const std::string path = MakeUniquePath(state(), NewTask(), "same.bin");
        EXPECT_TRUE(std::regex_match(path, std::regex(Dir() + "download-[0-9]{8}-[0-9]{6}( \\([1-3]\\))?"))) << path;
        EXPECT_TRUE(test_support::Sandbox::Exists(path));
        paths.insert(path);
    }
    EXPECT_EQ(paths.size(), 4u);
}

// A name is free only when the name, its record and its record's temporary file are all free.
TEST_F(MakeUniquePathTest, ARecordOrItsTemporaryFileHoldsTheName)
{
    struct Case
    {
        const char* present; // already in the folder
        const char* name;    // wanted
        const char* want;    // given
    };
    const Case cases[] = {
        {"report.pdf.bnw", "report.pdf", "report (1).pdf"},  // a finished download named so, or a record
        {"movie.mkv.bnw.tmp", "movie.mkv", "movie (1).mkv"}, // a record being written
        {"free.txt.bak", "free.txt", "free.txt"},
    };
    for (const Case& c : cases)
    {
        sandbox_.WriteFile(c.present, "x");
        const std::string path = MakeUniquePath(state(), NewTask(), c.name);
        EXPECT_EQ(path, Dir() + c.want) << c.present;
        EXPECT_TRUE(test_support::Sandbox::Exists(path));
        EXPECT_EQ(test_support::Sandbox::ReadFile(sandbox_.Join(c.present)), "x");
    }
}

// A download folder deleted (or unmounted) after the start is made again for the next task, so the
// tasks after it do not all fail; where it cannot be made, no path is given and the cause is kept.
TEST(MakeUniquePathGoneTest, AFolderThatIsGoneIsMadeAgainOrGivesNoPathWithItsCause)
{
    test_support::Sandbox sandbox;
    EngineOptions options;
    options.start_launcher = false;
    auto engine = EngineFactory::Create(sandbox.Join("gone"), options);
    ASSERT_TRUE(engine);
    int made = 0;
    const auto new_task = [&engine, &made]
    {
        const std::int32_t id = engine->AddTask("http://127.0.0.1/x" + std::to_string(++made));
        std::scoped_lock lock(engine->state().table_lock);
        return engine->state().table.FindLocked(id);
    };
    std::filesystem::remove_all(sandbox.Join("gone"));
    DownloadTask* task = new_task();
    ASSERT_NE(task, nullptr);
    int why = -1;
    EXPECT_EQ(MakeUniquePath(engine->state(), *task, "a.bin", &why), sandbox.Join("gone/a.bin"));
    EXPECT_EQ(why, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(sandbox.Join("gone/a.bin")));

    // A file where the folder was: nothing can be made there.
    std::filesystem::remove_all(sandbox.Join("gone"));
    (void)sandbox.WriteFile("gone", "not a folder");
    task = new_task();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(MakeUniquePath(engine->state(), *task, "a.bin", &why), "");
    EXPECT_EQ(why, ENOTDIR);
    std::scoped_lock lock(engine->state().table_lock);
    EXPECT_EQ(task->path, "");
}

} // namespace
} // namespace engine
