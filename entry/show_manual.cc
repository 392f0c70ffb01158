#include "entry/show_manual.h"

#include "platform/file.h"
#include "platform/unique_fd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace entry
{
namespace
{

// A character device other than a terminal (/dev/null above all) does not count: the manual would
// vanish there while a terminal may still be reachable.
bool IsUsableOutput(int fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return false;
    return ::isatty(fd) == 1 || S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

} // namespace

void ShowManual(std::string_view text) noexcept
{
    if (IsUsableOutput(STDOUT_FILENO))
    {
        // A file or pipe gets one attempt whose outcome is not examined; only a terminal that
        // refuses the text sends it on to the last resort.
        const bool written = platform::WriteFully(STDOUT_FILENO, text);
        if (written || ::isatty(STDOUT_FILENO) != 1)
            return;
    }
    else
    {
        platform::UniqueFd tty(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (tty && platform::WriteFully(tty.Get(), text))
            return;
    }
    // Without a window host to show a dialog, standard error is the last place anyone may look.
    if (::fcntl(STDERR_FILENO, F_GETFD) != -1)
        (void)platform::WriteFully(STDERR_FILENO, text);
}

} // namespace entry
