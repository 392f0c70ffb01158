// Runs the built program the way users and scripts do, each time in a session of its own so that it
// has no controlling terminal, and looks at exactly what reached its standard output and error.
#include "tests/api/runtime_env.h"
#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

// The built program's path, fixed at compile time from the build directory; posix_spawn uses it
// both as the file to run and as argv[0].
const std::string kProgram = BRENNOWAY_BINARY_DIR "/entry/brennoway";

// Where the child's standard output goes. RunProgram sets up descriptor 1 differently for each
// kind, and only the pipe and socket kinds are read while the child runs.
enum class Stdout
{
    kFile,
    kPipe,
    // A socketpair instead of a pipe, so the program finds a socket rather than a FIFO on
    // descriptor 1.
    kSocket,
    kDevNull,
    kClosedPipe, // a pipe whose reader is already gone
};

struct Outcome
{
    // Stays -1 when the spawn itself failed; otherwise the exit status, or 128 plus the signal
    // number when the child was killed.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Reads `fd` to its end within the budget; false when the budget ran out.
bool ReadToEnd(int fd, std::string& into, std::chrono::steady_clock::time_point deadline)
{
    char buffer[4096];
    while (true)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The budget is checked before every poll, so a child that keeps the pipe open without
        // writing ends the loop at the deadline instead of blocking it.
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        // A poll timeout or interruption just goes back to the deadline check.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means every writer has closed, which counts as reaching the end; a read error
        // other than EINTR also ends the loop with true.
        if (n <= 0)
            return true;
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

// The test's own environment without its locale variables, with `locale` ("NAME=value" each) in their
// place: the program speaks the language these name, whatever the machine running the tests has set.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& locale)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string_view item(*entry);
        bool is_locale = false;
        // The '=' is part of each prefix, so "LANG=" does not match "LANGUAGE=zh" and each
        // variable is dropped only under its exact name.
        for (const std::string_view name : {"LANG=", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="})
            is_locale = is_locale || item.starts_with(name);
        if (!is_locale)
            env.emplace_back(item);
    }
    // The chosen locale is appended after filtering, so an empty list leaves the child with no
    // locale variables at all, which the locale test uses as one of its cases.
    env.insert(env.end(), locale.begin(), locale.end());
    return env;
}

// Chinese is RunProgram's default locale, so runs that pass none are compared against manual.txt.
const std::vector<std::string> kChinese = {"LANG=zh_CN.UTF-8"};
const std::vector<std::string> kEnglish = {"LANG=en_US.UTF-8"};

Outcome RunProgram(std::vector<std::string> args, Stdout kind, const std::vector<std::string>& locale = kChinese)
{
    // env_storage owns the strings and env only points into them, so env_storage must stay alive
    // until posix_spawn has copied them; argv and args below follow the same rule.
    std::vector<std::string> env_storage = EnvironmentWith(locale);
    std::vector<char*> env;
    env.reserve(env_storage.size() + 1);
    for (std::string& item : env_storage)
        env.push_back(item.data());
    env.push_back(nullptr);
    test_support::Sandbox sandbox;
    const std::string out_file = sandbox.Join("out");
    const std::string err_file = sandbox.Join("err");
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // channel[0] is the parent's read end and channel[1] the child's write end; -1 marks an end
    // that does not exist for this kind.
    int channel[2] = {-1, -1};
    if (kind == Stdout::kPipe || kind == Stdout::kClosedPipe)
    {
        // O_CLOEXEC keeps the parent's copies out of the child; the child gets the write end only
        // through the dup2 action, and dup2 clears close-on-exec on descriptor 1.
        EXPECT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    }
    // The read end is closed before the spawn, so the child's first write to its output finds a
    // pipe with no reader.
    if (kind == Stdout::kClosedPipe)
    {
        ::close(channel[0]);
        channel[0] = -1;
    }
    if (kind == Stdout::kSocket)
    {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the program can never wait on the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The file and /dev/null kinds open descriptor 1 inside the child; the pipe and socket kinds
    // hand it channel[1].
    if (kind == Stdout::kFile)
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else if (kind == Stdout::kDevNull)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
    // Standard error always goes to a file in the sandbox and is read back after the exit.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Without a session of its own, /dev/null output could still fall back to the test runner's
    // terminal in WithNowhereElseTheManualGoesToStandardError.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    Outcome outcome;
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, kProgram.c_str(), &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops its write end right after the spawn; while the parent still held a writer,
    // ReadToEnd would never see the end of the data.
    if (channel[1] >= 0)
        ::close(channel[1]);
    EXPECT_EQ(err, 0) << std::strerror(err);
    if (err != 0)
        return outcome;

    // One ten-second budget covers both reading the output and waiting for the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (channel[0] >= 0)
    {
        // Output is drained before waitpid, so a child writing more than the pipe buffer holds
        // cannot block forever waiting for a reader.
        EXPECT_TRUE(ReadToEnd(channel[0], outcome.out, deadline)) << "no end of output within the budget";
        ::close(channel[0]);
    }
    int status = 0;
    while (true)
    {
        // WNOHANG polling every 2 ms lets the deadline be enforced; on timeout the child is killed
        // and reaped so it does not linger.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ADD_FAILURE() << "program still running after the budget";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    // Example: a child ended by SIGKILL (signal 9) is reported as 137.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // In the file kind the output is read back from the file after the exit; pipe and socket
    // output was already gathered by ReadToEnd.
    if (kind == Stdout::kFile)
        outcome.out = test_support::Sandbox::ReadFile(out_file);
    outcome.err = test_support::Sandbox::ReadFile(err_file);
    return outcome;
}

// The golden Chinese manual, the same file manual_test compares ManualText against.
std::string Manual()
{
    return test_support::Sandbox::ReadFile(BRENNOWAY_TEST_DATA "/manual.txt");
}

std::string EnglishManual()
{
    return test_support::Sandbox::ReadFile(BRENNOWAY_TEST_DATA "/manual.en.txt");
}

// Each case pairs one help spelling with one output kind, so spellings and destinations are both
// covered without running every pair; the manual must arrive exact on standard output with
// standard error empty.
TEST(BinaryTest, PrintsTheManualToFilesPipesAndSockets)
{
    const struct
    {
        std::vector<std::string> args;
        Stdout kind;
    } cases[] = {
        {{"--help"}, Stdout::kFile}, {{"/?"}, Stdout::kFile},      {{"--api", "status", "-h"}, Stdout::kFile},
        {{"-H"}, Stdout::kPipe},     {{"/help"}, Stdout::kSocket},
    };
    const std::string manual = Manual();
    ASSERT_FALSE(manual.empty());
    for (const auto& c : cases)
    {
        const Outcome outcome = RunProgram(c.args, c.kind);
        EXPECT_EQ(outcome.exit_code, 0) << c.args[0];
        EXPECT_EQ(outcome.out, manual) << c.args[0];
        EXPECT_EQ(outcome.err, "") << c.args[0];
    }
}

// Gettext's precedence over the locale variables; only their names count, so none of these locales
// needs to exist on the machine.
TEST(BinaryTest, TheManualSpeaksTheLanguageOfTheLocale)
{
    const std::string chinese = Manual();
    const std::string english = EnglishManual();
    ASSERT_FALSE(english.empty());
    // If the two golden files were equal, every case below would pass whichever language the
    // program chose.
    ASSERT_NE(chinese, english);
    const struct
    {
        std::vector<std::string> locale;
        const std::string& manual;
    } cases[] = {
        {{"LANG=en_US.UTF-8"}, english},
        {{"LANG=zh_CN.UTF-8"}, chinese},
        {{}, english},
        {{"LANG=C"}, english},
        {{"LANG=C.UTF-8"}, english},
        {{"LANG=de_DE.UTF-8"}, english},
        {{"LANG=zh_TW.UTF-8"}, chinese},
        {{"LANG=zh"}, chinese},
        {{"LANG=en_US.UTF-8", "LC_MESSAGES=zh_CN.UTF-8"}, chinese},
        {{"LANG=zh_CN.UTF-8", "LC_MESSAGES=en_US.UTF-8"}, english},
        {{"LC_MESSAGES=en_GB.UTF-8", "LC_ALL=zh_CN.UTF-8"}, chinese},
        {{"LANG=C.UTF-8", "LANGUAGE=zh_CN:en"}, chinese},
        {{"LANG=zh_CN.UTF-8", "LANGUAGE=fr:en_US"}, english}, // a language we lack is passed over
        {{"LANG=zh_CN.UTF-8", "LANGUAGE=fr"}, chinese},
        {{"LANG=C", "LANGUAGE=zh_CN"}, english}, // gettext ignores LANGUAGE under the C locale
        {{"LANG=", "LC_ALL="}, english},
    };
    for (const auto& c : cases)
    {
        // The case's variables joined for failure messages; the empty locale case gives an empty
        // label.
        std::string label;
        for (const std::string& v : c.locale)
            label += v + " ";
        const Outcome outcome = RunProgram({"--help"}, Stdout::kPipe, c.locale);
        EXPECT_EQ(outcome.exit_code, 0) << label;
        // EXPECT_TRUE on == instead of EXPECT_EQ keeps a mismatch from printing both whole
        // manuals; only the first 200 bytes of the actual output are shown.
        EXPECT_TRUE(outcome.out == c.manual) << label << "\n" << outcome.out.substr(0, 200);
    }
}

// A command-line message in both languages: a second engine for the same user is refused, saying why.
TEST(BinaryTest, ASecondEngineIsRefusedInTheUsersLanguage)
{
    test_api::PrivateRuntimeDir runtime;
    test_support::Sandbox downloads;
    ::setenv("BRENNOWAY_DOWNLOAD_DIR", downloads.Path().c_str(), 1);
    pid_t engine = test_support::SpawnLogged({kProgram, "--headless"}, downloads.Join("engine.log"));
    ASSERT_GT(engine, 0);
    // The engine answers once it holds the lock and listens.
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
            // Readiness is judged by a status call through the program itself that reports
            // "ok":true, retried for up to 20 seconds.
            return RunProgram({"--api", "status", "--no-launch"}, Stdout::kPipe).out.find("\"ok\":true") !=
                   std::string::npos;
        },
        std::chrono::seconds(20)));
    const struct
    {
        std::vector<std::string> locale;
        std::string_view expected;
    } cases[] = {
        {kChinese, "brennoway：本用户的下载引擎已在另一个进程（"},
        {kEnglish, "brennoway: the download engine of this user already runs in another process (pid "},
    };
    for (const auto& c : cases)
    {
        // A second headless start must exit with 1, and its standard error must begin with the
        // localized refusal and contain the first engine's pid.
        const Outcome outcome = RunProgram({"--headless"}, Stdout::kPipe, c.locale);
        EXPECT_EQ(outcome.exit_code, 1) << c.locale[0];
        EXPECT_TRUE(outcome.err.starts_with(c.expected)) << outcome.err;
        EXPECT_NE(outcome.err.find(std::to_string(engine)), std::string::npos) << outcome.err;
    }
    // The first engine is asked to quit over the API before StopChild, and the variable is removed
    // afterwards so later tests spawn children without it.
    EXPECT_EQ(RunProgram({"--api", "quit"}, Stdout::kPipe).exit_code, 0);
    test_support::StopChild(engine);
    ::unsetenv("BRENNOWAY_DOWNLOAD_DIR");
}

TEST(BinaryTest, WithNowhereElseTheManualGoesToStandardError)
{
    // /dev/null is no place for it, and a process in its own session has no terminal to fall back on.
    const Outcome outcome = RunProgram({"--help"}, Stdout::kDevNull);
    // The exit code stays 0 even though standard output could not take the manual.
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, Manual());
}

TEST(BinaryTest, UnknownOptionsEndQuietly)
{
    // None of these is a help request or a known option, and the program ends with 0 and nothing
    // on either stream.
    for (const char* arg : {"-x", "/gui", "--helpme"})
    {
        const Outcome outcome = RunProgram({arg}, Stdout::kPipe);
        EXPECT_EQ(outcome.exit_code, 0) << arg;
        EXPECT_EQ(outcome.out, "") << arg;
        EXPECT_EQ(outcome.err, "") << arg;
    }
}

TEST(BinaryTest, AReaderThatLeftDoesNotKillTheProgram)
{
    // The write fails with EPIPE instead of a SIGPIPE death, and the exit code stays 0.
    const Outcome outcome = RunProgram({"--help"}, Stdout::kClosedPipe);
    // This passes only if the program survives writing the manual to a pipe that lost its reader
    // before the spawn.
    EXPECT_EQ(outcome.exit_code, 0);
}

} // namespace
