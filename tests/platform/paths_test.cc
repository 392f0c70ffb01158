// Choice of the download folder, with the environment passed in.
#include "platform/paths.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <sys/stat.h>

namespace
{

using test_support::Sandbox;

// Each case pairs a user-dirs.dirs text with the folder the parser must return when home is
// "/home/u"; an empty expected value means the text names no usable download folder.
struct UserDirsCase
{
    const char* text;
    const char* expected;
};

TEST(PathsTest, ParseUserDirsDownload)
{
    // The cases check that a trailing slash is dropped, that ${HOME}, spaces around '=', CRLF
    // endings and unquoted values are accepted, that relative paths are rejected, that commented
    // lines and longer keys are ignored, and that the last assignment wins.
    const UserDirsCase cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "/home/u/下载"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/data/dl/\"", "/data/dl"},
        {"  XDG_DOWNLOAD_DIR = \"${HOME}/x\"\r\n", "/home/u/x"},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", "/home/u/unquoted"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", ""}, // the home folder itself means disabled
        {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", ""},
        {"#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", ""},
        {"XDG_DOWNLOAD_DIRX=\"/nope\"\n", ""},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
        {"", ""},
    };
    for (const UserDirsCase& c : cases)
    {
        // Puts the input text into any failure message, so the failing case can be told apart.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::ParseUserDirsDownload(c.text, "/home/u"), c.expected);
    }
}

class DownloadFolderTest : public ::testing::Test
{
protected:
    // Looks names up in env_ and returns nullptr for absent ones, which ResolveDownloadFolder must
    // treat as unset. The lambda captures this, so later edits to env_ are seen, and the fixture
    // must outlive the returned lookup.
    platform::EnvLookup Env()
    {
        return [this](const char* name) -> const char*
        {
            auto it = env_.find(name);
            return it == env_.end() ? nullptr : it->second.c_str();
        };
    }

    Sandbox sandbox_;
    std::map<std::string, std::string> env_;
};

// The variable's folder is returned without its trailing slash, and its missing parents a, b and c
// are created.
TEST_F(DownloadFolderTest, VariableWinsAndIsCreatedWithParents)
{
    env_["BRENNOWAY_DOWNLOAD_DIR"] = sandbox_.Join("a/b/c/");
    env_["HOME"] = sandbox_.Join("home");
    EXPECT_EQ(platform::ResolveDownloadFolder(Env(), sandbox_.Path()), sandbox_.Join("a/b/c"));
    struct stat st
    {
    };
    EXPECT_EQ(::stat(sandbox_.Join("a/b/c").c_str(), &st), 0);
    // Shows that the folder beside the executable was not made once the variable had settled the
    // choice.
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("downloads")));
}

TEST_F(DownloadFolderTest, BesideTheExecutableWhenItCanBeMade)
{
    env_["BRENNOWAY_DOWNLOAD_DIR"] = ""; // empty counts as unset
    env_["HOME"] = sandbox_.Join("home");
    // The result is the executable folder joined with "downloads", and it must exist afterwards.
    EXPECT_EQ(platform::ResolveDownloadFolder(Env(), sandbox_.Join("bin")), sandbox_.Join("bin/downloads"));
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("bin/downloads")));
}

TEST_F(DownloadFolderTest, DesktopFolderWhenTheExecutableFolderIsNotUsable)
{
    // A file where the executable's folder would be: nothing can be created below it.
    const std::string exe_folder = sandbox_.WriteFile("not-a-folder", "x");
    const std::string home = sandbox_.Join("home");
    env_["HOME"] = home;

    // Nothing names a folder: ~/Downloads.
    EXPECT_EQ(platform::ResolveDownloadFolder(Env(), exe_folder), home + "/Downloads/Brennoway");
    EXPECT_TRUE(Sandbox::Exists(home + "/Downloads/Brennoway"));

    // user-dirs.dirs under ~/.config.
    sandbox_.WriteFile("home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    // Found through HOME/.config because XDG_CONFIG_HOME is still unset, with $HOME expanded to
    // the fixture's home.
    EXPECT_EQ(platform::ResolveDownloadFolder(Env(), exe_folder), home + "/下载/Brennoway");

    // $XDG_CONFIG_HOME/user-dirs.dirs takes the place of ~/.config.
    sandbox_.WriteFile("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
    env_["XDG_CONFIG_HOME"] = sandbox_.Join("config");
    EXPECT_EQ(platform::ResolveDownloadFolder(Env(), exe_folder), home + "/dl/Brennoway");

    // The environment's own value comes first.
    env_["XDG_DOWNLOAD_DIR"] = sandbox_.Join("env-dl");
    // XDG_DOWNLOAD_DIR from the environment beats both files, and its subfolder is created.
    EXPECT_EQ(platform::ResolveDownloadFolder(Env(), exe_folder), sandbox_.Join("env-dl/Brennoway"));
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("env-dl/Brennoway")));
}

TEST(PathsTest, ExecutableFolderIsThisBinarysFolder)
{
    const std::string folder = platform::ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    // Assumes the test binary is named platform_tests.
    EXPECT_TRUE(Sandbox::Exists(folder + "/platform_tests"));
}

} // namespace
