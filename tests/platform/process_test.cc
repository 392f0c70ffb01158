#include "platform/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace
{

using test_support::Sandbox;

// Runs a shell line through SpawnDetached and waits for the file it writes.
std::string RunAndRead(const Sandbox& sandbox, const std::string& line, std::vector<std::string> extra = {})
{
    const std::string out = sandbox.Join("out");
    std::vector<std::string> argv = {"sh", "-c",
                                     "{ " + line + "; } > '" + out + ".tmp'; mv '" + out + ".tmp' '" + out + "'"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_GT(platform::SpawnDetached(argv), 0);
    EXPECT_TRUE(test_support::WaitFor([&] { return Sandbox::Exists(out); }));
    std::string text = Sandbox::ReadFile(out);
    ::unlink(out.c_str());
    return text;
}

TEST(ProcessTest, ArgumentsArriveUnchanged)
{
    Sandbox sandbox;
    EXPECT_EQ(RunAndRead(sandbox, R"(printf '%s|' "$0" "$1" "$2")", {"a b", "$(x);'\"", ""}), "a b|$(x);'\"||");
}

TEST(ProcessTest, ChildHasItsOwnSessionAndNoInheritedDescriptors)
{
    Sandbox sandbox;
    // A descriptor opened without O_CLOEXEC, where a careless spawn would hand it on.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::dup2(leaky, 57), 57);
    const std::string report =
        RunAndRead(sandbox, R"(s=$(cut -d' ' -f6 /proc/$$/stat); [ "$s" = "$$" ] && echo session; )"
                            R"([ -e /proc/$$/fd/57 ] && echo leaked; readlink /proc/$$/fd/0)");
    ::close(57);
    ::close(leaky);
    EXPECT_EQ(report, "session\n/dev/null\n");
}

TEST(ProcessTest, ChildStartsWithAnEmptySignalMask)
{
    Sandbox sandbox;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigset_t old;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    // Read with the shell's builtins alone: a shell that forks blocks every signal around the fork,
    // and a child reading the shell's mask then could catch that moment.
    const std::string report = RunAndRead(
        sandbox, R"(while read -r l; do case $l in SigBlk*) printf '%s\n' "$l";; esac; done < /proc/$$/status)");
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(report, "SigBlk:\t0000000000000000\n");
}

TEST(ProcessTest, EndedChildrenAreReaped)
{
    const pid_t pid = platform::SpawnDetached({"true"});
    ASSERT_GT(pid, 0);
    // A zombie keeps its /proc entry until someone waits for it.
    EXPECT_TRUE(test_support::WaitFor([&] { return !Sandbox::Exists("/proc/" + std::to_string(pid)); }));
}

TEST(ProcessTest, MissingProgramIsReported)
{
    EXPECT_EQ(platform::SpawnDetached({"brennoway-no-such-program"}), -1);
    EXPECT_EQ(platform::SpawnDetached({"/nonexistent/x"}), -1);
    EXPECT_EQ(platform::SpawnDetached({}), -1);
    EXPECT_EQ(platform::SpawnDetached({""}), -1);
}

} // namespace
