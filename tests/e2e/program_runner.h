// Runs the built program as scripts do, in a private environment: its own runtime folder (socket and
// lock), its own download folder, no display and no proxy. The engine process that a client launches
// detaches into a session of its own; the test process is made a child subreaper, so that engine is
// re-parented to the test and can be waited for (and killed should a test fail half-way).
#pragma once

#include "tests/support/sandbox.h"
#include "tests/test_paths.h"

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e
{

inline const std::string kProgram = BRENNOWAY_BINARY_DIR "/entry/brennoway";

struct Outcome
{
    int exit_code = -1; // -1: did not end within the budget (it was killed)
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

class ProgramRunner
{
public:
    ProgramRunner();
    ~ProgramRunner();
    ProgramRunner(const ProgramRunner&) = delete;
    ProgramRunner& operator=(const ProgramRunner&) = delete;

    // Runs `program` (the built one by default) with `args` and waits for it and for the end of its
    // output, within `budget`.
    Outcome Run(const std::vector<std::string>& args, std::chrono::milliseconds budget = std::chrono::seconds(20),
                const std::string& program = kProgram);
    // Starts the program without waiting; its output goes to /dev/null.
    pid_t Start(const std::vector<std::string>& args);

    // Waits for a process re-parented to (or started by) the test; its exit code, or -1 when it did
    // not end within the budget.
    int WaitExit(pid_t pid, std::chrono::milliseconds budget = std::chrono::seconds(15));
    // Remembers an engine process to stop at the end of the test, whatever happens.
    void Track(pid_t pid) { tracked_.push_back(pid); }

    // Adds "NAME=value" to the environment of every later run (a display for window tests).
    void AddEnvironment(std::string entry) { extra_environment_.push_back(std::move(entry)); }

    [[nodiscard]] const std::string& RuntimeDir() const { return runtime_.Path(); }
    [[nodiscard]] const std::string& DownloadDir() const
    {
        return shared_downloads_.empty() ? downloads_.Path() : shared_downloads_;
    }
    // Runs this runner's programs on another runner's download folder (its own runtime folder stays).
    void ShareDownloadDir(const ProgramRunner& other) { shared_downloads_ = other.DownloadDir(); }
    [[nodiscard]] std::string SocketPath() const;
    // The user's settings and state folders the programs see (the engine's settings file, its
    // history, the logins), private to this runner.
    [[nodiscard]] std::string ConfigHome() const { return homes_.Join("config"); }
    [[nodiscard]] std::string StateHome() const { return homes_.Join("state"); }

private:
    std::vector<std::string> Environment() const;

    test_support::Sandbox runtime_; // 0700
    test_support::Sandbox downloads_;
    test_support::Sandbox homes_;
    std::string shared_downloads_; // empty: downloads_
    std::vector<pid_t> tracked_;
    std::vector<std::string> extra_environment_;
};

// The text of a top-level or nested member in a compact JSON response: "pid" → "1234",
// "stateName" → "paused" (without quotes). Empty when absent. Good for the flat values tests read.
[[nodiscard]] std::string Member(const std::string& json, const std::string& key);

} // namespace e2e
