#include "platform/local_socket.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform
{
namespace
{

common::Result<sockaddr_un> MakeAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() > kMaxLocalSocketPath || path.find('\0') != std::string::npos)
        return common::Error{ENAMETOOLONG, "socket path does not fit: " + path};
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

common::Result<UniqueFd> NewSocket(int extra_flags)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0));
    if (!fd)
        return common::Error::FromSyscall("socket", errno);
    return fd;
}

// Connects without blocking; 0 when a server accepted the connection into its queue, else errno.
int ProbeConnect(const sockaddr_un& address)
{
    auto fd = NewSocket(SOCK_NONBLOCK);
    if (!fd)
        return fd.error().code;
    if (::connect(fd.value().Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return 0;
    return errno;
}

// Waits until `fd` is ready for `events` or `wake_fd` is readable; false on the wake-up or an error.
bool WaitReady(int fd, short events, int wake_fd)
{
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    for (;;)
    {
        const int n = ::poll(fds, count, -1);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 2 && fds[1].revents != 0)
            return false;
        // Errors and hang-ups are left to the read or write, which reports them.
        if (fds[0].revents != 0)
            return true;
    }
}

} // namespace

common::Result<LocalListener> ListenLocal(const std::string& path, int backlog)
{
    auto address = MakeAddress(path);
    if (!address)
        return address.error();
    auto fd = NewSocket(SOCK_NONBLOCK);
    if (!fd)
        return fd.error();
    const auto* raw = reinterpret_cast<const sockaddr*>(&address.value());

    if (::bind(fd.value().Get(), raw, sizeof(sockaddr_un)) != 0)
    {
        if (errno != EADDRINUSE)
            return common::Error::FromSyscall("bind", errno);
        // The file exists. A live server accepts (or is busy: EAGAIN); only a refused connection
        // proves that nobody listens any more.
        const int probe = ProbeConnect(address.value());
        if (probe != ECONNREFUSED && probe != ENOENT)
            return common::Error{EADDRINUSE, "another server is listening on " + path};
        if (probe == ECONNREFUSED && ::unlink(path.c_str()) != 0 && errno != ENOENT)
            return common::Error::FromSyscall("unlink", errno);
        if (::bind(fd.value().Get(), raw, sizeof(sockaddr_un)) != 0)
            return common::Error::FromSyscall("bind", errno);
    }

    LocalListener listener;
    listener.path = path;
    struct stat st
    {
    };
    // The folder is private, so between bind and chmod nobody else can reach the file.
    if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &st) != 0)
    {
        const int err = errno;
        ::unlink(path.c_str());
        return common::Error::FromSyscall("chmod", err);
    }
    listener.device = st.st_dev;
    listener.inode = st.st_ino;
    if (::listen(fd.value().Get(), backlog) != 0)
    {
        const int err = errno;
        ::unlink(path.c_str());
        return common::Error::FromSyscall("listen", err);
    }
    listener.fd = std::move(fd.value());
    return listener;
}

void UnlinkIfOurs(const LocalListener& listener)
{
    if (listener.path.empty())
        return;
    struct stat st
    {
    };
    if (::lstat(listener.path.c_str(), &st) == 0 && st.st_dev == listener.device && st.st_ino == listener.inode)
        ::unlink(listener.path.c_str());
}

common::Result<UniqueFd> ConnectLocal(const std::string& path)
{
    auto address = MakeAddress(path);
    if (!address)
        return address.error();
    auto fd = NewSocket(SOCK_NONBLOCK);
    if (!fd)
        return fd.error();
    if (::connect(fd.value().Get(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0)
        return common::Error::FromSyscall("connect", errno);
    const int flags = ::fcntl(fd.value().Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.value().Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return common::Error::FromSyscall("fcntl", errno);
    return std::move(fd.value());
}

std::optional<uid_t> PeerUid(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return std::nullopt;
    return credentials.uid;
}

namespace
{

// Moves exactly `size` bytes with `step` (one non-blocking send or recv), waiting for `events`
// between steps; false on an error, the end of the stream or a wake.
template <typename Byte, typename Step>
bool MoveExact(int fd, Byte* bytes, std::size_t size, short events, int wake_fd, Step step)
{
    while (size > 0)
    {
        if (!WaitReady(fd, events, wake_fd))
            return false;
        const ssize_t n = step(bytes, size);
        if (n < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool SendExact(int fd, const void* data, std::size_t size, int wake_fd)
{
    return MoveExact(fd, static_cast<const char*>(data), size, POLLOUT, wake_fd,
                     [fd](const char* at, std::size_t left)
                     { return ::send(fd, at, left, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

bool ReadExact(int fd, void* data, std::size_t size, int wake_fd)
{
    return MoveExact(fd, static_cast<char*>(data), size, POLLIN, wake_fd,
                     [fd](char* at, std::size_t left) { return ::recv(fd, at, left, MSG_DONTWAIT); });
}

} // namespace platform
