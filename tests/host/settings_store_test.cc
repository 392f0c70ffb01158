#include "host/settings_store.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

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
    std::optional<StoredPlacement> placement;
    std::optional<std::uint32_t> zoom;
};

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
        const std::string path = box.Join("Varn/brennoway/settings.ini");
        if (c.file)
            box.WriteFile("Varn/brennoway/settings.ini", *c.file);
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
    const std::string path = box.WriteFile("Varn/brennoway/settings.ini",
                                           "# kept\n[Settings]\nFuture=yes\nWinX=dword:00000001\n[Else]\nk=v\n");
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

    const SettingsStore fresh(box.Join("new/Varn/brennoway/settings.ini"));
    fresh.SaveZoom(2.0);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(box.Join("new/Varn/brennoway").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SettingsStore, AnUnparsableFileIsReplacedWholeByAWrite)
{
    Sandbox box;
    const std::string path = box.WriteFile("settings.ini", "garbage without a group\n");
    const SettingsStore store(path);
    store.SaveZoom(1.5);
    EXPECT_EQ(store.LoadZoom(), 1500u);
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
    const SettingsStore store(box.Join("blocked/Varn/settings.ini"));
    store.SaveZoom(1.5);
    store.WriteSaveFlags({false, false});
    EXPECT_EQ(store.LoadZoom(), std::nullopt);
    EXPECT_TRUE(store.LoadSaveFlags().save_size);
}

TEST(SettingsStore, PathIsUnderTheUsersConfigFolder)
{
    // GLib reads XDG_CONFIG_HOME once per process; this test only checks the shape under it.
    const std::string path = SettingsStore::PathFor("brennoway");
    const std::string tail = "/Varn/brennoway/settings.ini";
    ASSERT_GT(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
}

TEST(ParseDword, Table)
{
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
    for (const std::uint32_t v : {0u, 1u, 0x80000000u, 0xfffffff6u})
        EXPECT_EQ(ParseDword(FormatDword(v)), v);
}

} // namespace
} // namespace host
