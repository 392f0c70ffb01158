// What the user set and what finished survive a restart: the settings file and the history of
// finished downloads, read back by a new engine from real files, and both read defensively.
#include "engine/history.h"
#include "engine/settings.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{

using engine::DownloadEngine;
using engine::EngineFactory;
using engine::EngineOptions;
using engine::HistoryEntry;
using engine::TaskSnapshot;
using engine::TaskState;
using engine_test::StateOf;
using test_support::Sandbox;

int ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class SettingsHistoryTest : public ::testing::Test
{
protected:
    std::unique_ptr<DownloadEngine> Engine()
    {
        EngineOptions options;
        options.start_launcher = false;
        options.files = {SettingsFile(), HistoryFile()};
        options.login_folder = homes_.Join("logins");
        auto made = EngineFactory::Create(downloads_.Path(), options);
        EXPECT_NE(made, nullptr);
        return made;
    }
    std::string SettingsFile() const { return homes_.Join("config/brennoway/engine.ini"); }
    std::string HistoryFile() const { return homes_.Join("state/brennoway/history"); }
    std::string Path(const std::string& name) const { return downloads_.Join(name); }

    Sandbox downloads_;
    Sandbox homes_;
};

TEST_F(SettingsHistoryTest, SettingsSurviveARestartAndBadOnesChangeNothing)
{
    {
        auto first = Engine();
        std::string why;
        ASSERT_TRUE(first->ChangeSettings({.speedLimit = 1048576, .maxActive = 7, .notify = false}, why)) << why;
        first->SetSpeedLimit(2097152);
        ASSERT_TRUE(first->ChangeSettings({.downloadDir = homes_.Join("elsewhere")}, why)) << why;
        // Refused as a whole: the good member of a change with a bad one is not applied either.
        EXPECT_FALSE(first->ChangeSettings({.speedLimit = 5, .downloadDir = "relative/folder"}, why));
        EXPECT_EQ(why, "downloadDir must be an absolute path");
        EXPECT_EQ(first->GetSpeedLimit(), 2097152U);
    }
    EXPECT_EQ(ModeOf(SettingsFile()), 0600);
    EXPECT_EQ(ModeOf(homes_.Join("config/brennoway")), 0700);
    auto second = Engine();
    const engine::EngineSettings settings = second->Settings();
    EXPECT_EQ(settings.speedLimit, 2097152U);
    EXPECT_EQ(second->GetSpeedLimit(), 2097152U);
    EXPECT_EQ(settings.maxActive, 7);
    EXPECT_EQ(second->state().max_running.load(), 7);
    EXPECT_EQ(settings.downloadDir, homes_.Join("elsewhere"));
    EXPECT_FALSE(settings.notify);
}

TEST_F(SettingsHistoryTest, SettingsFileValuesOutOfRangeReadAsDefaults)
{
    struct Case
    {
        const char* text;
        std::uint64_t limit;
        std::int32_t max_active;
        const char* folder;
        bool notify;
    };
    const Case cases[] = {
        {"speedLimit=100\nmaxActive=4\ndownloadDir=%2Fd%20x\nnotify=0\n", 100, 4, "/d x", false},
        {"speedLimit=-5\nmaxActive=0\nnotify=yes\n", 0, 3, "", true},
        {"maxActive=11\ndownloadDir=relative\n", 0, 3, "", true},
        {"maxActive=3x\nspeedLimit=99999999999999999999999\n", 0, 3, "", true},
        {"downloadDir=%2Fa%0Ab\n", 0, 3, "", true},   // a line break in the folder
        {"downloadDir=%2Fa%C2%85\n", 0, 3, "", true}, // a C1 control
        {"downloadDir=%2F%FF\n", 0, 3, "", true},     // not UTF-8
        {"\x01\x02garbage\nmaxActive=10\r\n", 0, 10, "", true},
        {"", 0, 3, "", true},
    };
    for (const Case& c : cases)
    {
        const engine::EngineSettings settings = engine::ParseSettings(c.text);
        EXPECT_EQ(settings.speedLimit, c.limit) << c.text;
        EXPECT_EQ(settings.maxActive, c.max_active) << c.text;
        EXPECT_EQ(settings.downloadDir, c.folder) << c.text;
        EXPECT_EQ(settings.notify, c.notify) << c.text;
    }
}

TEST_F(SettingsHistoryTest, HistoryLinesAreReadDefensively)
{
    const HistoryEntry good{"a b.zip", "https://example.com/a%20b.zip", "/downloads/a b.zip", 1234, 1700000000};
    const std::string line = engine::FormatHistoryLine(good);
    ASSERT_EQ(engine::ParseHistoryLine(line), good);
    // A login in the link never reaches the file.
    const HistoryEntry with_login{"x", "https://user:secret@example.com/x", "/d/x", 1, 1};
    EXPECT_EQ(engine::FormatHistoryLine(with_login).find("secret"), std::string::npos);

    const std::string bad[] = {
        "",
        "1700000000\t1234\tname\thttps://example.com/x",                          // a field short
        "1700000000\t1234\tname\thttps://example.com/x\t/d/x\textra",             // a field too many
        "-1\t1234\tname\thttps://example.com/x\t/d/x",                            // a negative time
        "1700000000\t12x\tname\thttps://example.com/x\t/d/x",                     // not a number
        "1700000000\t99999999999999999999999\tname\thttps://example.com/x\t/d/x", // out of range
        "1700000000\t1\tna%0Ame\thttps://example.com/x\t/d/x",                    // a line break in the name
        "1700000000\t1\tna\x1b[31mme\thttps://example.com/x\t/d/x",               // a raw escape sequence
        std::string("1700000000\t1\tna\0me\thttps://example.com/x\t/d/x", 45),    // a NUL
        "1700000000\t1\tna%00me\thttps://example.com/x\t/d/x",                    // an encoded NUL
        "1700000000\t1\tname\thttps://example.com/x\trelative/x",                 // a relative path
        "1700000000\t1\tname\tftp://example.com/x\t/d/x",                         // not http(s)
        "1700000000\t1\tname\tjavascript:alert(1)\t/d/x",
        "1700000000\t1\t%FF%FE\thttps://example.com/x\t/d/x", // not UTF-8
        "1700000000\t1\tname\thttps://example.com/x\t/d/",    // a folder
        "1700000000\t1\tname\thttps://example.com/x\t/d/x" + std::string(engine::kMaxHistoryLine, 'y'),
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(engine::ParseHistoryLine(text).has_value()) << text;
}

TEST_F(SettingsHistoryTest, AHostileHistoryFileIsSkippedLineByLine)
{
    const HistoryEntry first{"one.bin", "https://example.com/one.bin", Path("one.bin"), 10, 1700000001};
    const HistoryEntry second{"two.bin", "https://example.com/two.bin", Path("two.bin"), 20, 1700000002};
    std::string text = "BRENNOWAY-HISTORY/1\n";
    text += engine::FormatHistoryLine(first) + "\n";
    text += std::string(1 << 20, 'A') + "\n";                  // a line of a mebibyte
    text += std::string("\0\0\0\x01\x7f\n", 6);                // NULs and controls
    text += "1\t1\t\x1b]0;title\x07\thttps://e.com/x\t/d/x\n"; // a terminal escape
    text += "1\t1\tx\thttps://e.com/x\t" + std::string(5000, '/') + std::string(20000, 'p') + "\n";
    text += engine::FormatHistoryLine(second) + "\n";
    text += engine::FormatHistoryLine(first).substr(0, 20); // cut short by a crash, no line break
    homes_.WriteFile("state/brennoway/history", text);

    auto engine = Engine();
    const std::vector<TaskSnapshot> tasks = engine->Snapshot();
    ASSERT_EQ(tasks.size(), 2U);
    EXPECT_EQ(tasks[0].name, "one.bin");
    EXPECT_EQ(tasks[0].path, Path("one.bin"));
    EXPECT_EQ(tasks[0].size, 10U);
    EXPECT_EQ(tasks[0].done, 10U);
    EXPECT_EQ(tasks[0].state, TaskState::kDone);
    EXPECT_EQ(tasks[1].url, "https://example.com/two.bin");

    // The next finish starts a line of its own after the cut one, and reads back.
    const HistoryEntry third{"three.bin", "https://example.com/three.bin", Path("three.bin"), 30, 1700000003};
    ASSERT_TRUE(engine->state().history->Append(third));
    const std::vector<HistoryEntry> read = engine->state().history->Load();
    ASSERT_EQ(read.size(), 3U);
    EXPECT_EQ(read[2], third);
}

TEST_F(SettingsHistoryTest, FinishedTasksAreListedAfterARestartUntilRemovedOrCleared)
{
    {
        engine::History history(HistoryFile());
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            ASSERT_TRUE(history.Append({name, std::string("https://example.com/") + name, Path(name), 5, 1}));
    }
    EXPECT_EQ(ModeOf(HistoryFile()), 0600);
    EXPECT_EQ(ModeOf(homes_.Join("state/brennoway")), 0700);
    downloads_.WriteFile("a.bin", "aaaaa");
    {
        auto engine = Engine();
        ASSERT_EQ(engine->Counts().done, 3);
        // Pause and resume leave a finished task as it is, and write no resume record.
        engine->PauseTask(1);
        engine->ResumeTask(1);
        EXPECT_EQ(StateOf(*engine, 1), TaskState::kDone);
        EXPECT_FALSE(test_support::Sandbox::Exists(Path("a.bin.bnw")));
        engine->RemoveTask(1);
        EXPECT_EQ(engine->state().history->Load().size(), 2U);
        // Removing a finished task keeps its file.
        EXPECT_TRUE(test_support::Sandbox::Exists(Path("a.bin")));
    }
    {
        auto engine = Engine();
        const std::vector<TaskSnapshot> tasks = engine->Snapshot();
        ASSERT_EQ(tasks.size(), 2U);
        EXPECT_EQ(tasks[0].name, "b.bin");
        EXPECT_EQ(engine->ClearDone(), 2);
        EXPECT_TRUE(engine->state().history->Load().empty());
    }
    auto engine = Engine();
    EXPECT_EQ(engine->Counts().total, 0);
}

TEST_F(SettingsHistoryTest, TheHistoryKeepsTheLastTenThousand)
{
    std::string text = "BRENNOWAY-HISTORY/1\n";
    const std::size_t total = engine::kMaxHistoryEntries + engine::kMaxHistoryEntries / 10;
    for (std::size_t i = 0; i < total; ++i)
    {
        const std::string name = "f" + std::to_string(i);
        text += engine::FormatHistoryLine({name, "https://example.com/" + name, "/d/" + name, i, 1}) + "\n";
    }
    homes_.WriteFile("state/brennoway/history", text);
    engine::History history(HistoryFile());
    const std::vector<HistoryEntry> loaded = history.Load();
    ASSERT_EQ(loaded.size(), engine::kMaxHistoryEntries);
    EXPECT_EQ(loaded.front().name, "f" + std::to_string(total - engine::kMaxHistoryEntries));
    // The next finish cuts the file back to the bound, newest last.
    ASSERT_TRUE(history.Append({"new", "https://example.com/new", "/d/new", 1, 2}));
    const std::vector<HistoryEntry> after = history.Load();
    ASSERT_EQ(after.size(), engine::kMaxHistoryEntries);
    EXPECT_EQ(after.back().name, "new");
    EXPECT_LT(test_support::Sandbox::ReadFile(HistoryFile()).size(), text.size());
    EXPECT_EQ(ModeOf(HistoryFile()), 0600);
}

} // namespace
