/*
 * Carries one launch's text and startup id from a later process to the running window over a local
 * socket, and sends one acknowledgment byte back. The sender connects, retrying only while the
 * listener's queue is full, and checks that the peer runs as the same user. It then writes the
 * frame from EncodeForwardFrame and waits for the byte. The window side accepts one connection,
 * reads the frame in three bounded steps and validates it with DecodeForwardFrame. It passes the
 * frame on only if the sender is still connected. On each side, every wait shares one deadline
 * fixed at the start.
 */
#include "host/forwarding.h"

#include "common/i18n.h"
#include "platform/runtime_dir.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host
{
namespace
{

using Clock = std::chrono::steady_clock;

// Writes the low byte first: 0x01020304 becomes the bytes 04 03 02 01, and GetU32 reads them back
// in that order.
void PutU32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(std::string_view bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// Clamped at zero, so poll never gets a negative time-out, which would mean waiting without limit.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r > 0)
            return true;
        // An interrupted poll is retried with the time left recomputed. Readiness that is really a
        // hang-up or an error still counts here, and the recv or send that follows reports it.
        if (r == 0 || errno != EINTR)
            return false;
    }
}

bool ReadBytes(int fd, std::string& out, std::size_t count, Clock::time_point deadline)
{
    std::size_t have = 0;
    const std::size_t base = out.size();
    out.resize(base + count);
    while (have < count)
    {
        if (!WaitFor(fd, POLLIN, deadline))
            return false;
        // MSG_DONTWAIT keeps a recv that finds nothing after all from blocking past the deadline.
        // EINTR and EAGAIN go back to poll, and 0 means the peer closed before `count` bytes came.
        const ssize_t n = ::recv(fd, out.data() + base + have, count - have, MSG_DONTWAIT);
        if (n > 0)
            have += static_cast<std::size_t>(n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            return false;
    }
    return true;
}

} // namespace

std::string EncodeForwardFrame(std::string_view args, std::string_view startup_id)
{
    std::string out;
    PutU32(out, kForwardTag);
    PutU32(out, static_cast<std::uint32_t>(args.size()));
    out.append(args);
    PutU32(out, static_cast<std::uint32_t>(startup_id.size()));
    out.append(startup_id);
    return out;
}

std::optional<ForwardedLaunch> DecodeForwardFrame(std::string_view bytes)
{
    // Twelve bytes is the smallest frame: the tag and two counts, with both texts empty.
    if (bytes.size() < 12 || GetU32(bytes, 0) != kForwardTag)
        return std::nullopt;
    const std::size_t args_size = GetU32(bytes, 4);
    if (args_size > kMaxForwardText || bytes.size() < 12 + args_size)
        return std::nullopt;
    const std::size_t id_size = GetU32(bytes, 8 + args_size);
    // The exact-length test rejects trailing bytes: with 2 bytes of args and an empty id, the
    // frame must be exactly 4 + 4 + 2 + 4 = 14 bytes.
    if (id_size > kMaxForwardText || bytes.size() != 12 + args_size + id_size)
        return std::nullopt;
    return ForwardedLaunch{std::string(bytes.substr(8, args_size)), std::string(bytes.substr(12 + args_size))};
}

common::Result<std::string> ForwardSocketPath(const std::string& base_name)
{
    auto folder = platform::PrivateRuntimeDir();
    if (!folder)
        return folder.error();
    std::string path = folder.value() + "/brennoway-single." + base_name + ".sock";
    // Fails with ENAMETOOLONG when the path is longer than a local socket address can hold.
    if (path.size() > platform::kMaxLocalSocketPath)
        return common::Error{ENAMETOOLONG, "the forwarding socket path is too long: " + path};
    return path;
}

common::Result<platform::LocalListener> ListenForForwards(const std::string& socket_path)
{
    return platform::ListenLocal(socket_path, SOMAXCONN);
}

ForwardResult SendForward(const std::string& socket_path, const ForwardedLaunch& launch,
                          std::chrono::milliseconds budget)
{
    const auto deadline = Clock::now() + budget;
    platform::UniqueFd connection;
    for (;;)
    {
        auto connected = platform::ConnectLocal(socket_path);
        if (connected)
        {
            connection = std::move(connected.value());
            break;
        }
        const int err = connected.error().code;
        // A missing socket file, or a file nobody listens on, is reported as kNoWindow rather than
        // as a failure.
        if (err == ENOENT || err == ECONNREFUSED)
            return {ForwardOutcome::kNoWindow, {}};
        if (err != EAGAIN)
            return {ForwardOutcome::kFailed, connected.error().message};
        // The queue is full: the window is busy, not gone.
        const int left = RemainingMs(deadline);
        // With no time left the attempt fails. Otherwise the poll on no descriptors sleeps
        // min(left, 20) ms before connecting again.
        if (left == 0)
            return {ForwardOutcome::kFailed, std::string(common::i18n::Tr("窗口一直忙碌，未能及时接受连接"))};
        ::poll(nullptr, 0, std::min(left, 20));
    }
    const int fd = connection.Get();
    const auto uid = platform::PeerUid(fd);
    // The peer's user id must match ours before any text is written, so a socket at this path held
    // by another user never receives it.
    if (!uid || *uid != ::geteuid())
        return {ForwardOutcome::kFailed, std::string(common::i18n::Tr("转发套接字不属于当前用户"))};
    const std::string frame = EncodeForwardFrame(launch.args, launch.startup_id);
    std::size_t sent = 0;
    while (sent < frame.size())
    {
        if (!WaitFor(fd, POLLOUT, deadline))
            return {ForwardOutcome::kFailed, std::string(common::i18n::Tr("窗口未能及时读取内容"))};
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error here instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return {ForwardOutcome::kFailed, common::Error::FromSyscall("send", errno).message};
    }
    std::string ack;
    // Only the arrival of one byte matters; its value is not checked.
    if (!ReadBytes(fd, ack, 1, deadline))
        return {ForwardOutcome::kFailed, std::string(common::i18n::Tr("窗口未能及时确认收到内容"))};
    return {ForwardOutcome::kDelivered, {}};
}

std::optional<ForwardedLaunch> ReceiveForward(int fd, std::chrono::milliseconds budget)
{
    const auto deadline = Clock::now() + budget;
    const auto uid = platform::PeerUid(fd);
    if (!uid || *uid != ::geteuid())
        return std::nullopt;
    std::string frame;
    // First the tag and the args count, so the count is checked against kMaxForwardText before
    // anything of that size is read.
    if (!ReadBytes(fd, frame, 8, deadline))
        return std::nullopt;
    const std::size_t args_size = GetU32(frame, 4);
    // The second read takes the args and the id count behind them. The third takes the id, after
    // its own bound check, and DecodeForwardFrame then checks the assembled bytes again.
    if (GetU32(frame, 0) != kForwardTag || args_size > kMaxForwardText ||
        !ReadBytes(fd, frame, args_size + 4, deadline))
        return std::nullopt;
    const std::size_t id_size = GetU32(frame, 8 + args_size);
    if (id_size > kMaxForwardText || !ReadBytes(fd, frame, id_size, deadline))
        return std::nullopt;
    return DecodeForwardFrame(frame);
}

bool ServeOneForward(int listener_fd, std::chrono::milliseconds budget,
                     const std::function<void(const ForwardedLaunch&)>& take)
{
    platform::UniqueFd connection(::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection)
        return false;
    const auto launch = ReceiveForward(connection.Get(), budget);
    if (!launch)
        return false;
    // A sender past its deadline has closed its end and reported failure; taking its text now
    // would deliver what its user was told was lost.
    pollfd p{connection.Get(), POLLRDHUP, 0};
    // A zero time-out only inspects the current state. The acknowledgment goes out only after
    // `take` has run, so a sender that receives it knows the window holds its text.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        return false;
    take(*launch);
    (void)!::send(connection.Get(), "\1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
}

} // namespace host
