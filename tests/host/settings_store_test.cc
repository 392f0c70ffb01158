/*
 * Tests SettingsStore, which keeps window flags, placement and a zoom as "dword:" plus eight hex
 * digits in a [Settings] group of a key file. The tests cover: how each file shape reads, how a
 * zoom factor is clamped into permille, placement round trips governed by SaveFlags, and writes
 * that keep unrelated keys and replace the file through a temporary renamed into place. They also
 * cover FIFOs, symbolic links, unwritable paths and a one-time move from an older folder. Tests
 * that touch files build them in a fresh Sandbox.
 */
#include "host/settings_store.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host
{
namespace
{

using test_support::Sandbox;

// What a file on disk reads as. `file` = nullopt: no file at all.
struct ReadCase
{
    const char* what;
    std::optional<std::string> file;
    SaveFlags flags;
    // nullopt here means LoadPlacement must return no placement at all.
    std::optional<StoredPlacement> placement;
    std::optional<std::uint32_t> zoom;
};

// Coordinates are compared only when the wanted placement marks them valid, and likewise the size,
// so values behind an invalid half don't matter. maximized is compared whenever a placement
// exists.
void ExpectPlacement(const std::optional<StoredPlacement>& got, const std::optional<StoredPlacement>& want,
                     const char* what)
{
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!want)
        return;
    EXPECT_EQ(got->pos_valid, want->pos_valid) << what;
    EXPECT_EQ(got->size_valid, want->size_valid) << what;
    if (want->pos_valid)
    {
        EXPECT_EQ(got->x, want->x) << what;
        EXPECT_EQ(got->y, want->y) << what;
    }
    if (want->size_valid)
    {
        EXPECT_EQ(got->width, want->width) << what;
        EXPECT_EQ(got->height, want->height) << what;
    }
    EXPECT_EQ(got->maximized, want->maximized) << what;
}

TEST(SettingsStore, ReadsEveryFormAFileCanTake)
{
    const SaveFlags kDefaults{true, true};
    // Values are read as unsigned dwords, e.g. 00000064 is 100 and fffffff6 is -10 as a
    // coordinate. Position needs both X and Y. Size needs both dimensions non-zero. Any non-zero
    // WinMax, such as 7, means maximized. A flag not in dword form counts as absent and keeps its
    // default of true. A stored zoom is returned unclamped.
    const std::vector<ReadCase> cases = {
        {"no file: defaults", std::nullopt, kDefaults, std::nullopt, std::nullopt},
        {"unparsable file: defaults", "\x01this is [not a key file\n=== ===\n", kDefaults, std::nullopt, std::nullopt},
        {"empty group", "[Settings]\n", kDefaults, std::nullopt, std::nullopt},
        {"everything stored",
         "[Settings]\nWinX=dword:00000064\nWinY=dword:000000c8\nWinW=dword:00000384\nWinH=dword:00000258\n"
         "WinMax=dword:00000001\nSaveWinSize=dword:00000000\nSaveWinPos=dword:00000000\nZoomPermille=dword:000004d3\n",
         {false, false},
         StoredPlacement{100, 200, 900, 600, true, true, true},
         1235},
        {"negative coordinates in two's complement", "[Settings]\nWinX=dword:fffffff6\nWinY=dword:FFFFFC18\n",
         kDefaults, StoredPlacement{-10, -1000, 0, 0, true, false, false}, std::nullopt},
        {"a zero width: position only",
         "[Settings]\nWinX=dword:00000005\nWinY=dword:00000006\nWinW=dword:00000000\n"
         "WinH=dword:00000200\n",
         kDefaults, StoredPlacement{5, 6, 0, 0, true, false, false}, std::nullopt},
        {"size without position", "[Settings]\nWinW=dword:00000320\nWinH=dword:00000200\nWinMax=dword:00000007\n",
         kDefaults, StoredPlacement{0, 0, 800, 512, false, true, true}, std::nullopt},
        {"only one coordinate: no placement", "[Settings]\nWinX=dword:00000005\n", kDefaults, std::nullopt,
         std::nullopt},
        {"flag stored as a plain 0 counts as absent", "[Settings]\nSaveWinPos=0\nSaveWinSize=dword:0\n", kDefaults,
         std::nullopt, std::nullopt},
        {"wrong forms are absent",
         "[Settings]\nWinX=dword:000000641\nWinY=dword:0000006\nWinW=DWORD:00000320\nWinH= dword:00000200x\n"
         "ZoomPermille=dword:0000zz00\nSaveWinSize=\"dword:00000000\"\n",
         kDefaults, std::nullopt, std::nullopt},
        {"non-zero flags are true", "[Settings]\nSaveWinSize=dword:00000002\nSaveWinPos=dword:00000001\n", kDefaults,
         std::nullopt, std::nullopt},
        {"values in another group are not ours", "[Other]\nSaveWinSize=dword:00000000\nZoomPermille=dword:000003e8\n",
         kDefaults, std::nullopt, std::nullopt},
        {"a stored zoom out of range is returned as stored", "[Settings]\nZoomPermille=dword:00002710\n", kDefaults,
         std::nullopt, 10000},
    };
    for (const ReadCase& c : cases)
    {
        Sandbox box;
        // The subfolder exists only when WriteFile makes it, so the no-file case has no folder
        // either.
        const std::string path = box.Join("brennoway/settings.ini");
        if (c.file)
            box.WriteFile("brennoway/settings.ini", *c.file);
        const SettingsStore store(path);
        const SaveFlags flags = store.LoadSaveFlags();
        EXPECT_EQ(flags.save_size, c.flags.save_size) << c.what;
        EXPECT_EQ(flags.save_pos, c.flags.save_pos) << c.what;
        ExpectPlacement(store.LoadPlacement(), c.placement, c.what);
        EXPECT_EQ(store.LoadZoom(), c.zoom) << c.what;
    }
}

TEST(SettingsStore, ZoomIsStoredInPermilleWithinItsRange)
{
    // Permille is the factor times 1000 rounded, then clamped to 250..5000. For example, 1.2345
    // rounds to 1235; 0.2494 gives 249, raised to 250 by the clamp; NaN ends at the floor of 250
    // and 1e300 at 5000.
    const std::vector<std::pair<double, std::uint32_t>> cases = {
        {1.2345, 1235}, {0.1, 250},  {1.0, 1000},    {0.25, 250},         {0.2494, 250}, {5.0, 5000},
        {7.5, 5000},    {-3.0, 250}, {1.0004, 1000}, {std::nan(""), 250}, {1e300, 5000},
    };
    for (const auto& [factor, permille] : cases)
        EXPECT_EQ(ZoomPermille(factor), permille) << factor;

    Sandbox box;
    const SettingsStore store(box.Join("cfg/settings.ini"));
    store.SaveZoom(1.2345);
    EXPECT_EQ(store.LoadZoom(), 1235u);
    // The stored form of 1235 is the eight-digit hex 000004d3.
    EXPECT_NE(Sandbox::ReadFile(store.Path()).find("ZoomPermille=dword:000004d3"), std::string::npos);
}

TEST(SettingsStore, PlacementRoundTripFollowsTheFlags)
{
    struct Case
    {
        const char* what;
        SaveFlags flags;
        WindowPlacement placement;
        std::optional<StoredPlacement> want;
    };
    // WindowPlacement is x, y, width, height, maximized. With size not saved, maximized reads back
    // false even though the window was maximized. A zero width writes nothing even with both flags
    // set.
    const std::vector<Case> cases = {
        {"both", {true, true}, {-40, -7, 1024, 700, true}, StoredPlacement{-40, -7, 1024, 700, true, true, true}},
        {"position only", {false, true}, {30, 40, 1024, 700, true}, StoredPlacement{30, 40, 0, 0, true, false, false}},
        {"size only", {true, false}, {30, 40, 1024, 700, false}, StoredPlacement{0, 0, 1024, 700, false, true, false}},
        {"neither writes nothing", {false, false}, {30, 40, 1024, 700, false}, std::nullopt},
        {"an empty rectangle writes nothing", {true, true}, {30, 40, 0, 700, false}, std::nullopt},
    };
    for (const Case& c : cases)
    {
        Sandbox box;
        const SettingsStore store(box.Join("a/b/settings.ini"));
        store.SavePlacement(c.placement, c.flags);
        ExpectPlacement(store.LoadPlacement(), c.want, c.what);
    }
}

TEST(SettingsStore, WritesKeepOtherKeysAndCreateAPrivateFolder)
{
    Sandbox box;
    // The file starts with a comment, an unknown key and a second group; the writes below may
    // change only their own keys.
    const std::string path =
        box.WriteFile("brennoway/settings.ini", "# kept\n[Settings]\nFuture=yes\nWinX=dword:00000001\n[Else]\nk=v\n");
    const SettingsStore store(path);
    store.WriteSaveFlags({false, true});
    store.SavePlacement({7, 8, 900, 700, false}, {true, true});
    const std::string text = Sandbox::ReadFile(path);
    EXPECT_NE(text.find("# kept"), std::string::npos) << text;
    EXPECT_NE(text.find("Future=yes"), std::string::npos) << text;
    EXPECT_NE(text.find("[Else]\nk=v"), std::string::npos) << text;
    EXPECT_NE(text.find("SaveWinSize=dword:00000000"), std::string::npos) << text;
    EXPECT_NE(text.find("SaveWinPos=dword:00000001"), std::string::npos) << text;
    EXPECT_NE(text.find("WinX=dword:00000007"), std::string::npos) << text;
    const SaveFlags flags = store.LoadSaveFlags();
    EXPECT_FALSE(flags.save_size);
    EXPECT_TRUE(flags.save_pos);

    // The path's folders don't exist yet, so the write creates them; the folder holding the file
    // must get mode 0700.
    const SettingsStore fresh(box.Join("new/brennoway/settings.ini"));
    fresh.SaveZoom(2.0);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(box.Join("new/brennoway").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SettingsStore, AnUnparsableFileIsReplacedWholeByAWrite)
{
    Sandbox box;
    const std::string path = box.WriteFile("settings.ini", "garbage without a group\n");
    const SettingsStore store(path);
    store.SaveZoom(1.5);
    EXPECT_EQ(store.LoadZoom(), 1500u);
    // A file with no group can't be merged, so the write replaces its whole text.
    EXPECT_EQ(Sandbox::ReadFile(path).find("garbage"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(box.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings.ini"}) << "the temporary file was renamed into place";
}

TEST(SettingsStore, AWriteThatCannotHappenIsSilent)
{
    Sandbox box;
    box.WriteFile("blocked", "a file where the folder should be");
    // A regular file stands where a folder must be created, so every write fails. The calls must
    // return without throwing, and reads then see no file: no zoom, default flags.
    const SettingsStore store(box.Join("blocked/brennoway/settings.ini"));
    store.SaveZoom(1.5);
    store.WriteSaveFlags({false, false});
    EXPECT_EQ(store.LoadZoom(), std::nullopt);
    EXPECT_TRUE(store.LoadSaveFlags().save_size);
}

TEST(SettingsStore, PathIsUnderTheUsersConfigFolder)
{
    // GLib reads XDG_CONFIG_HOME once per process; this test only checks the shape under it.
    const std::string path = SettingsStore::PathFor("brennoway");
    const std::string tail = "/brennoway/settings.ini";
    ASSERT_GT(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
}

TEST(SettingsStore, WhatIsNotARegularFileIsNeitherWaitedForNorReplaced)
{
    Sandbox box;
    const std::string path = box.Join("brennoway/settings.ini");
    ASSERT_EQ(::mkdir(box.Join("brennoway").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    // Reading a FIFO that no one writes to would wait for ever; the reads run on a thread so that a
    // wait fails the test instead of hanging it (writers' opens then release the thread).
    std::atomic<bool> done{false};
    SaveFlags flags;
    std::optional<StoredPlacement> placement;
    std::optional<std::uint32_t> zoom;
    // Stderr is captured to check that the store's warning is printed once for all five calls.
    testing::internal::CaptureStderr();
    std::thread reader(
        [&]
        {
            const SettingsStore store(path);
            flags = store.LoadSaveFlags();
            placement = store.LoadPlacement();
            zoom = store.LoadZoom();
            store.SaveZoom(2.0);
            store.WriteSaveFlags({false, false});
            done = true;
        });
    // WaitFor records whether the thread finished unaided. The loop after it opens the FIFO for
    // writing, non-blocking, which releases a reader blocked in open, so the thread can always be
    // joined.
    const bool finished = test_support::WaitFor([&] { return done.load(); });
    while (!done)
    {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished) << "reading the settings waited on a FIFO";
    EXPECT_TRUE(flags.save_size);
    EXPECT_TRUE(flags.save_pos);
    EXPECT_FALSE(placement.has_value());
    EXPECT_EQ(zoom, std::nullopt);
    struct stat st
    {
    };
    // lstat checks the path itself, which must still be the FIFO, not a file renamed over it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    // One line, however often the store was used.
    EXPECT_EQ(said, "brennoway: settings: " + path + " is not a regular file; the defaults are used\n");
}

TEST(SettingsStore, AWriteGoesThroughASymbolicLinkToItsTarget)
{
    struct Case
    {
        const char* what;
        const char* link_text; // relative to the sandbox's "dotfiles" folder when it starts with "@"
        bool target_exists;
    };
    const Case cases[] = {
        {"absolute link", "@abs", true},
        {"relative link", "../dotfiles/settings.ini", true},
        {"link to a file not made yet", "../dotfiles/settings.ini", false},
        {"link to a link", "@chain", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const std::string target = box.Join("dotfiles/settings.ini");
        ASSERT_EQ(::mkdir(box.Join("dotfiles").c_str(), 0755), 0);
        if (c.target_exists)
        {
            box.WriteFile("dotfiles/settings.ini", "# mine\n[Settings]\nWinX=dword:00000001\n");
            ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        }
        std::string link_text = c.link_text;
        // "@abs" becomes the absolute target path. "@chain" makes the config link point to
        // dotfiles/current.ini, which points on to settings.ini.
        if (link_text == "@abs")
            link_text = target;
        if (link_text == "@chain")
        {
            ASSERT_EQ(::symlink("settings.ini", box.Join("dotfiles/current.ini").c_str()), 0);
            link_text = box.Join("dotfiles/current.ini");
        }
        ASSERT_EQ(::mkdir(box.Join("config").c_str(), 0700), 0);
        const std::string path = box.Join("config/settings.ini");
        // The store's path is the link; writes must land in the target file and leave the link in
        // place.
        ASSERT_EQ(::symlink(link_text.c_str(), path.c_str()), 0);

        const SettingsStore store(path);
        store.SaveZoom(1.5);
        store.WriteSaveFlags({false, true});

        struct stat st
        {
        };
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        const std::string text = Sandbox::ReadFile(target);
        // 1.5 is stored as 1500 permille, written as hex 000005dc.
        EXPECT_NE(text.find("ZoomPermille=dword:000005dc"), std::string::npos) << text;
        EXPECT_NE(text.find("SaveWinSize=dword:00000000"), std::string::npos) << text;
        EXPECT_EQ(store.LoadZoom(), 1500u);
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        if (c.target_exists)
        {
            EXPECT_NE(text.find("# mine"), std::string::npos) << text;
            // An existing target keeps its 0644 mode through the replacement, while a newly made
            // target gets 0600.
            EXPECT_EQ(st.st_mode & 0777, 0644u) << "the file's mode is kept";
        }
        else
        {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // The replacement was made beside the target: nothing else is left in either folder.
        for (const char* folder : {"dotfiles", "config"})
            for (const auto& entry : std::filesystem::directory_iterator(box.Join(folder)))
            {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name == "settings.ini" || name == "current.ini") << folder << "/" << name;
            }
    }
}

TEST(SettingsStore, AFileAtTheOldPlaceMovesOnce)
{
    Sandbox box;
    const std::string config = box.Join("config");
    const std::string old_text = "[Settings]\nZoomPermille=dword:000004b0\n";
    box.WriteFile("config/Varn/brennoway/settings.ini", old_text);
    box.WriteFile("config/Varn/other/settings.ini", "[Settings]\n");

    // PathIn moves the application's file from the older folder under config into
    // config/<name>/settings.ini. It removes the old application folder and leaves sibling folders
    // alone.
    const std::string path = SettingsStore::PathIn(config, "brennoway");
    EXPECT_EQ(path, config + "/brennoway/settings.ini");
    EXPECT_EQ(Sandbox::ReadFile(path), old_text);
    EXPECT_FALSE(Sandbox::Exists(config + "/Varn/brennoway"));
    EXPECT_TRUE(Sandbox::Exists(config + "/Varn/other/settings.ini")) << "another copy's file stays";

    // Once: a file at the new place is never replaced by one that turns up at the old place.
    box.WriteFile("config/Varn/brennoway/settings.ini", "[Settings]\n");
    EXPECT_EQ(SettingsStore::PathIn(config, "brennoway"), path);
    EXPECT_EQ(Sandbox::ReadFile(path), old_text);

    // A relative link still leads to its file after the move.
    box.WriteFile("dotfiles/settings.ini", old_text);
    ASSERT_EQ(::mkdir(box.Join("config/Varn/linked").c_str(), 0700), 0);
    // The link text climbs three folders from config/<old>/linked. From config/linked, one folder
    // shallower, the same text would point elsewhere, so reading the text back shows the moved
    // link still leads to its file.
    ASSERT_EQ(::symlink("../../../dotfiles/settings.ini", box.Join("config/Varn/linked/settings.ini").c_str()), 0);
    const std::string linked = SettingsStore::PathIn(config, "linked");
    EXPECT_EQ(Sandbox::ReadFile(linked), old_text);
    // 000004b0 in the linked file reads as 1200 permille.
    EXPECT_EQ(SettingsStore(linked).LoadZoom(), 1200u);
}

TEST(ParseDword, Table)
{
    // Only "dword:" in lower case followed by exactly eight hex digits, in either case, parses. A
    // different length, a sign, another prefix or a bare number gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"dword:00000000", 0u},
        {"dword:ffffffff", 0xffffffffu},
        {"dword:DEADbeef", 0xdeadbeefu},
        {"dword:0000000", std::nullopt},
        {"dword:000000000", std::nullopt},
        {"Dword:00000001", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"dword:-0000001", std::nullopt},
        {"hex:00000001", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(ParseDword(text), want) << text;
    // FormatDword's output must parse back to the same value, including values with the top bit
    // set.
    for (const std::uint32_t v : {0u, 1u, 0x80000000u, 0xfffffff6u})
        EXPECT_EQ(ParseDword(FormatDword(v)), v);
}

} // namespace
} // namespace host
