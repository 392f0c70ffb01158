// Starting other programs without waiting for them: the engine process launched by the client, the
// desktop's file manager for the download folder. No shell is involved, so no argument is ever
// interpreted; each element of argv reaches the child as one argument.
#pragma once

#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

namespace platform
{

// posix_spawn's attribute and file-action objects, destroyed with their owner.
class SpawnAttributes
{
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes()
    {
        if (ok_)
            posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    [[nodiscard]] bool Ok() const { return ok_; }
    posix_spawnattr_t* Get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

class SpawnFileActions
{
public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions()
    {
        if (ok_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    [[nodiscard]] bool Ok() const { return ok_; }
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Sets `attributes` for a child in a session of its own (so its whole group can be signalled), with
// an empty signal mask and SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGCHLD at their default
// action: this program blocks some of them in its threads and ignores SIGPIPE, and exec would pass
// both on, leaving the child deaf to them.
[[nodiscard]] bool PrepareChildAttributes(SpawnAttributes& attributes);

// Starts argv[0] (looked up in PATH when it holds no "/") with argv as its arguments, in a session of
// its own, with standard input, output and error on /dev/null and no other descriptor inherited; the
// signal mask is emptied and the usual signals get their default action back. The child is reaped in
// the background, so it never lingers as a zombie. Returns the child's pid, or -1 when it could not
// be started (including a program that was not found). The pid is for messages only: once the child
// ends it is reaped at once and the number may be reused.
[[nodiscard]] pid_t SpawnDetached(const std::vector<std::string>& argv);

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE instead of ending the
// process. Every entry into the program calls it; it is idempotent.
void IgnoreSigpipe();

// Asks the desktop to open a folder (or file) in its default application: xdg-open, or, when that
// is not installed, "gio open". Returns whether a program could be started; what it then does is not
// known to the caller.
bool OpenWithDesktop(const std::string& path);

// Caps the number of heaps the allocator keeps for threads, from now on, for the whole process.
void LimitHeapArenas(int count);

} // namespace platform
