/*
 * Tests for PrivateRuntimeDir, which picks a folder for sockets in this order: XDG_RUNTIME_DIR,
 * the user's own folder under the run-user root, XDG_CACHE_HOME/brennoway/run,
 * HOME/.cache/brennoway/run, then brennoway-<uid> in the tmp root. Places builds fake run-user and
 * tmp roots inside a sandbox, and Env supplies the variables through a lookup. The root-only tests
 * fork a child that switches to another uid and creates the tmp name first. ExpectPrivateFolder
 * checks that each result is a directory owned by the caller with mode exactly 0700.
 */
#include "platform/runtime_dir.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using test_support::Sandbox;

// The uid the forked child switches to in order to act as a second user.
constexpr uid_t kOtherUid = 65534;

struct Env
{
    std::map<std::string, std::string> values;
    platform::EnvLookup Lookup() const
    {
        return [this](const char* name) -> const char*
        {
            const auto found = values.find(name);
            return found == values.end() ? nullptr : found->second.c_str();
        };
    }
};

// A stand-in for /tmp that another user can write to, and a /run/user without our folder.
struct Places
{
    Sandbox box{true};
    platform::RuntimePlaces places;
    // The tmp root is made 0700 and then chmod-ed to 01777, because mkdir's mode is reduced by the
    // umask while chmod sets world-writable with the sticky bit exactly.
    Places()
    {
        places.run_user_root = box.Join("run-user");
        places.tmp_root = box.Join("tmp");
        ::mkdir(places.run_user_root.c_str(), 0755);
        ::mkdir(places.tmp_root.c_str(), 0700);
        ::chmod(places.tmp_root.c_str(), 01777);
    }
    std::string TmpName() const { return places.tmp_root + "/brennoway-" + std::to_string(::getuid()); }
};

// Another user creates `path` first, as anyone can in /tmp.
void SquatAsOtherUser(const std::string& path)
{
    // The fork keeps the privilege drop in the child, so the test process stays root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Groups must change before the user, because once the uid is no longer root the process
        // can no longer change its group ids.
        if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            ::_exit(10);
        ::_exit(::mkdir(path.c_str(), 0777) == 0 ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "10: could not act as the other user; 11: mkdir failed";
    struct stat st
    {
    };
    // lstat does not follow a symlink, so the owner checked is that of the entry itself.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kOtherUid);
}

void ExpectPrivateFolder(const std::string& path)
{
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    // Masking with 07777 compares the permission, setuid, setgid and sticky bits, which must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(RuntimeDirFallback, AFolderSquattedInTmpByAnotherUserCostsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    Places p;
    SquatAsOtherUser(p.TmpName());
    Sandbox home;
    Env env;
    env.values["HOME"] = home.Path();

    auto dir = platform::PrivateRuntimeDir(env.Lookup(), p.places);
    ASSERT_TRUE(dir) << dir.error().message;
    // The home cache comes before the tmp root in the order, so the squatted name is never
    // reached.
    EXPECT_EQ(dir.value(), home.Path() + "/.cache/brennoway/run");
    ExpectPrivateFolder(dir.value());
    // The same answer every time, whatever /tmp holds, so a client meets its server.
    ASSERT_EQ(::rmdir(p.TmpName().c_str()), 0);
    auto again = platform::PrivateRuntimeDir(env.Lookup(), p.places);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), dir.value());
}

// Each case removes a higher-ranked source. The run-user folder is made only for the cases that
// need it and is removed afterwards, so it cannot affect the next case.
TEST(RuntimeDirFallback, ChoosesInOrder)
{
    Places p;
    Sandbox home;
    Sandbox cache;
    // Eighty extra characters make HOME/.cache/brennoway/run too long for a socket path, which
    // forces the tmp fallback in the last case.
    const std::string long_home = home.Path() + "/" + std::string(80, 'h');
    ASSERT_EQ(::mkdir(long_home.c_str(), 0700), 0);
    const std::string own_run_user = p.places.run_user_root + "/" + std::to_string(::getuid());

    struct Case
    {
        const char* name;
        std::map<std::string, std::string> env;
        bool make_run_user;
        std::string expected;
    };
    const Case cases[] = {
        {"runtime folder of the session",
         {{"XDG_RUNTIME_DIR", cache.Path()}, {"HOME", home.Path()}},
         true,
         cache.Path()},
        {"/run/user before the cache", {{"HOME", home.Path()}}, true, own_run_user},
        {"the cache folder of XDG_CACHE_HOME",
         {{"XDG_CACHE_HOME", cache.Path()}, {"HOME", home.Path()}},
         false,
         cache.Path() + "/brennoway/run"},
        {"the home's cache", {{"HOME", home.Path()}}, false, home.Path() + "/.cache/brennoway/run"},
        {"a cache too long for a socket path", {{"HOME", long_home}}, false, p.TmpName()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.make_run_user)
        {
            ASSERT_EQ(::mkdir(own_run_user.c_str(), 0700), 0);
        }
        Env env{c.env};
        auto dir = platform::PrivateRuntimeDir(env.Lookup(), p.places);
        ASSERT_TRUE(dir) << dir.error().message;
        EXPECT_EQ(dir.value(), c.expected);
        ExpectPrivateFolder(dir.value());
        if (c.make_run_user)
        {
            ASSERT_EQ(::rmdir(own_run_user.c_str()), 0);
        }
    }
}

TEST(RuntimeDirFallback, ARefusalSaysWhatToDo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    Places p;
    SquatAsOtherUser(p.TmpName());
    Sandbox home;
    // No cache folder can be used: its path would not leave room for a socket name.
    Env env;
    // With the cache ruled out by length and the tmp name owned by another user, no choice is left
    // and the call must fail.
    env.values["HOME"] = home.Path() + "/" + std::string(90, 'h');
    auto dir = platform::PrivateRuntimeDir(env.Lookup(), p.places);
    ASSERT_FALSE(dir);
    // The refusal must name the squatted tmp path and XDG_RUNTIME_DIR, so the user knows what to
    // change.
    EXPECT_NE(dir.error().message.find(p.TmpName()), std::string::npos) << dir.error().message;
    EXPECT_NE(dir.error().message.find("XDG_RUNTIME_DIR"), std::string::npos) << dir.error().message;
}

} // namespace
