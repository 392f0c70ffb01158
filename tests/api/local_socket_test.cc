/*
 * Tests the platform layer under the API server: choosing a private runtime folder from
 * XDG_RUNTIME_DIR, listening and connecting on a Unix-domain socket path, and a per-name
 * single-instance lock. Each test first builds a test_api::PrivateRuntimeDir, which points
 * XDG_RUNTIME_DIR at a fresh 0700 folder for the test's lifetime, so socket and lock files land
 * there. The socket tests check the error codes that let a caller tell apart a missing server
 * (ENOENT), a busy one (EAGAIN) and a dead one whose file remains (ECONNREFUSED). They also check
 * that listening replaces only a dead server's file.
 */
#include "platform/local_socket.h"
#include "platform/runtime_dir.h"
#include "platform/single_instance.h"
#include "tests/api/runtime_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

TEST(RuntimeDir, TakesAPrivateXdgRuntimeDir)
{
    test_api::PrivateRuntimeDir runtime;
    // The fixture's folder is 0700 and owned by this user, so it is expected back unchanged as the
    // chosen folder.
    auto dir = platform::PrivateRuntimeDir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(dir.value(), runtime.Path());
}

TEST(RuntimeDir, PassesOverAnXdgRuntimeDirThatIsNotPrivate)
{
    test_api::PrivateRuntimeDir runtime;
    const std::string open_dir = runtime.Path() + "/open";
    const std::string link = runtime.Path() + "/link";
    const std::string private_dir = runtime.Path() + "/private";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    // Mode 0710 gives the group search permission, so the folder exists and is ours but is not
    // private.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0710), 0);
    ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
    // The link's target is private, so the link must be refused for being a link rather than for
    // its target's mode.
    ASSERT_EQ(::symlink(private_dir.c_str(), link.c_str()), 0);

    // Each candidate breaks a different rule: group access, a symlink, a relative path, a folder
    // that does not exist. XDG_RUNTIME_DIR stays on the last one until the runtime destructor
    // restores it.
    for (const std::string& candidate : {open_dir, link, std::string("relative/dir"), runtime.Path() + "/missing"})
    {
        ::setenv("XDG_RUNTIME_DIR", candidate.c_str(), 1);
        auto dir = platform::PrivateRuntimeDir();
        ASSERT_TRUE(dir) << candidate << ": " << dir.error().message;
        EXPECT_NE(dir.value(), candidate);
        // Whatever the fallback is, it is a private folder of ours.
        struct stat st
        {
        };
        // lstat rather than stat, so a fallback that is itself a symlink would fail the S_ISDIR
        // check.
        ASSERT_EQ(::lstat(dir.value().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::getuid());
        // Masking with 077 keeps only the group and other bits; any of them set would let another
        // user reach the folder.
        EXPECT_EQ(st.st_mode & 077, 0u);
    }
}

class LocalSocketTest : public ::testing::Test
{
protected:
    std::string Path() const { return runtime_.Path() + "/test.sock"; }

    test_api::PrivateRuntimeDir runtime_;
};

TEST_F(LocalSocketTest, ConnectErrorsTellAbsentFromBusy)
{
    auto absent = platform::ConnectLocal(Path());
    ASSERT_FALSE(absent);
    // No file at the path yet, so connect reports ENOENT, which a caller reads as no server
    // running.
    EXPECT_EQ(absent.error().code, ENOENT);

    {
        auto listener = platform::ListenLocal(Path());
        ASSERT_TRUE(listener) << listener.error().message;
        struct stat st
        {
        };
        ASSERT_EQ(::stat(Path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // With 0600, other users cannot connect through the file mode alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Backlog 0 queues one client; the next finds the server busy.
        std::vector<platform::UniqueFd> queued;
        int busy_errno = 0;
        // The loop is capped at four attempts and stops at the first failure, so busy_errno holds
        // that first error.
        for (int i = 0; i < 4 && busy_errno == 0; ++i)
        {
            auto connection = platform::ConnectLocal(Path());
            if (connection)
                queued.push_back(std::move(connection.value()));
            else
                busy_errno = connection.error().code;
        }
        EXPECT_EQ(busy_errno, EAGAIN);
        EXPECT_GE(queued.size(), 1u);
        ASSERT_FALSE(queued.empty());
        // PeerUid reads the credentials of the other end of the connection; the listener is this
        // same process, hence geteuid.
        const auto peer = platform::PeerUid(queued.front().Get());
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(*peer, ::geteuid());
        // The listener closes here; its file stays behind like a crashed server's.
    }
    auto stale = platform::ConnectLocal(Path());
    ASSERT_FALSE(stale);
    // The file still exists but nothing listens on it, so connect reports ECONNREFUSED rather than
    // ENOENT.
    EXPECT_EQ(stale.error().code, ECONNREFUSED);
}

TEST_F(LocalSocketTest, StaleFileIsReplacedButALiveServerIsNot)
{
    {
        auto first = platform::ListenLocal(Path());
        ASSERT_TRUE(first);
    }
    // This succeeds only because the file left by first refuses connections, so ListenLocal treats
    // it as stale and replaces it.
    auto second = platform::ListenLocal(Path());
    ASSERT_TRUE(second) << second.error().message;
    auto connection = platform::ConnectLocal(Path());
    EXPECT_TRUE(connection);

    auto third = platform::ListenLocal(Path());
    ASSERT_FALSE(third);
    // A path whose server still accepts connections is not unlinked; the third listen fails with
    // EADDRINUSE instead.
    EXPECT_EQ(third.error().code, EADDRINUSE);
    // The live server still owns its file and still accepts.
    auto again = platform::ConnectLocal(Path());
    // EAGAIN also counts as alive, since the connection made above may still fill the backlog.
    EXPECT_TRUE(again || again.error().code == EAGAIN);
}

TEST_F(LocalSocketTest, UnlinkOnlyRemovesOurOwnFile)
{
    auto first = platform::ListenLocal(Path());
    ASSERT_TRUE(first);
    // Someone replaced the file (say, a later server after ours was declared dead).
    ASSERT_EQ(::unlink(Path().c_str()), 0);
    auto second = platform::ListenLocal(Path());
    ASSERT_TRUE(second);
    // first's file was unlinked and replaced by second's, so UnlinkIfOurs on first must leave the
    // file at the path in place.
    platform::UnlinkIfOurs(first.value());
    struct stat st
    {
    };
    EXPECT_EQ(::stat(Path().c_str(), &st), 0);
    platform::UnlinkIfOurs(second.value());
    EXPECT_NE(::stat(Path().c_str(), &st), 0);
}

TEST_F(LocalSocketTest, RefusesPathsThatDoNotFit)
{
    // A slash plus kMaxLocalSocketPath characters gives a path of kMaxLocalSocketPath + 1
    // characters, which is expected to be refused with ENAMETOOLONG.
    auto listener = platform::ListenLocal("/" + std::string(platform::kMaxLocalSocketPath, 'x'));
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().code, ENAMETOOLONG);
}

TEST(SingleInstance, SecondHolderIsRefusedAndLearnsThePid)
{
    test_api::PrivateRuntimeDir runtime;
    platform::SingleInstanceLock first;
    ASSERT_EQ(first.TryAcquire("brennoway-test"), platform::SingleInstanceLock::Outcome::kAcquired) << first.Error();
    // The lock file sits in the runtime folder, named from a fixed prefix and the name passed to
    // TryAcquire.
    EXPECT_EQ(first.Path(), runtime.Path() + "/brennoway-single.brennoway-test.lock");

    platform::SingleInstanceLock second;
    EXPECT_EQ(second.TryAcquire("brennoway-test"), platform::SingleInstanceLock::Outcome::kHeldByOther);
    // Both locks belong to this process, so the pid the refused lock reports is getpid().
    EXPECT_EQ(second.HolderPid(), ::getpid());

    platform::SingleInstanceLock other_name;
    // Locks are per name: another name is acquired while the first is still held.
    EXPECT_EQ(other_name.TryAcquire("another-tool"), platform::SingleInstanceLock::Outcome::kAcquired);

    // Assigning a fresh lock over first is expected to release its hold, after which second's
    // retry succeeds.
    first = platform::SingleInstanceLock();
    EXPECT_EQ(second.TryAcquire("brennoway-test"), platform::SingleInstanceLock::Outcome::kAcquired);
}

} // namespace
