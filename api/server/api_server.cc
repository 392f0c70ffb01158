#include "api/server/api_server.h"

#include "common/text.h"
#include "platform/clock.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace api
{
namespace
{

constexpr auto kStopGrace = std::chrono::milliseconds(6000);

// Errors after which the next accept may well succeed; anything else ends the thread.
bool IsTransientAcceptError(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO;
}

} // namespace

ApiServer::~ApiServer()
{
    Stop();
}

bool ApiServer::Start(std::string_view app_name, ApiHandler handler, void* user_data, std::string& error)
{
    error.clear();
    std::scoped_lock control(control_mutex_);
    if (run_flag_.load() == 1)
        return true;
    if (app_name.empty() || handler == nullptr)
    {
        error = "invalid API server arguments";
        return false;
    }
    auto path = PipeNameFor(app_name);
    if (!path)
    {
        error = path.error().message;
        return false;
    }
    platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
    {
        error = common::Error::FromSyscall("eventfd", errno).message;
        return false;
    }
    auto listener = platform::ListenLocal(path.value());
    if (!listener)
    {
        error = listener.error().message;
        return false;
    }

    ThreadContext context;
    context.listen_fd = listener.value().fd.Get();
    context.wake_fd = wake.Get();
    context.handler = handler;
    context.user_data = user_data;
    context.api_name = ApiNameFor(app_name);

    {
        std::scoped_lock lock(state_mutex_);
        thread_done_ = false;
        socket_path_ = path.value();
    }
    run_flag_.store(1);
    try
    {
        thread_ = std::thread([this, context]() noexcept { Run(context); });
    }
    catch (const std::exception&)
    {
        run_flag_.store(0);
        platform::UnlinkIfOurs(listener.value());
        std::scoped_lock lock(state_mutex_);
        thread_done_ = true;
        socket_path_.clear();
        error = "thread creation failed";
        return false;
    }
    wake_fd_ = std::move(wake);
    listener_ = std::move(listener.value());
    return true;
}

void ApiServer::Stop()
{
    std::scoped_lock control(control_mutex_);
    int expected = 1;
    if (!run_flag_.compare_exchange_strong(expected, 0))
        return;
    if (wake_fd_)
    {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_.Get(), &one, sizeof(one));
    }
    bool ended = false;
    {
        std::unique_lock lock(state_mutex_);
        ended = thread_done_cv_.wait_for(lock, kStopGrace, [this] { return thread_done_; });
        socket_path_.clear();
    }
    if (thread_.joinable())
    {
        if (ended)
        {
            thread_.join();
        }
        else
        {
            // Threads cannot be killed. Leave it the descriptors it still polls; the process ends soon.
            thread_.detach();
            (void)listener_.fd.Release();
            (void)wake_fd_.Release();
        }
    }
    platform::UnlinkIfOurs(listener_);
    listener_ = platform::LocalListener{};
    wake_fd_.Reset();
}

std::string ApiServer::SocketPath() const
{
    std::scoped_lock lock(state_mutex_);
    return socket_path_;
}

void ApiServer::Run(const ThreadContext& context) noexcept
{
    try
    {
        AcceptLoop(context);
    }
    catch (...)
    {
        // Allocation failure is all that can be thrown here; the server just stops answering.
    }
    std::scoped_lock lock(state_mutex_);
    thread_done_ = true;
    thread_done_cv_.notify_all();
}

void ApiServer::AcceptLoop(const ThreadContext& context)
{
    const uid_t own_uid = ::geteuid();
    while (run_flag_.load() == 1)
    {
        pollfd fds[2] = {{context.listen_fd, POLLIN, 0}, {context.wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0 || run_flag_.load() != 1)
            return;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;

        platform::UniqueFd connection(::accept4(context.listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
        {
            if (IsTransientAcceptError(errno))
                continue;
            return;
        }
        const auto peer = platform::PeerUid(connection.Get());
        if (!peer || *peer != own_uid)
            continue; // another user's process (root passes the 0600 mode): closed without a word
        Serve(context, connection.Get());
    }
}

void ApiServer::Serve(const ThreadContext& context, int connection_fd)
{
    const std::uint32_t start_tick = platform::TickCount();
    std::string body;
    if (!ReadFrame(connection_fd, body, context.wake_fd))
        return;

    ApiResponse response;
    ApiRequest request;
    std::string parse_error;
    if (!ParseApiRequest(body, request, parse_error))
    {
        response.ok = false;
        response.code = "bad_request";
        response.message = parse_error;
    }
    else if (common::EqualsIgnoreAsciiCase(request.cmd, "ping"))
    {
        response.data = "{\"pong\":true}";
    }
    else if (context.handler != nullptr)
    {
        if (!context.handler(request, response, context.user_data) && response.ok)
        {
            response.ok = false;
            response.code = "unavailable";
            response.message = "API handler is not available";
        }
    }
    else
    {
        response.ok = false;
        response.code = "unavailable";
        response.message = "API handler is not available";
    }
    response.elapsedMs = platform::TickCount() - start_tick;

    const std::string out = BuildResponseJson(context.api_name, request.requestId, request.cmd, response,
                                              static_cast<std::uint64_t>(::getpid()));
    // An answer above 4 MiB cannot be framed: the connection is closed without one.
    (void)WriteFrame(connection_fd, out, context.wake_fd);
    if (response.afterSend)
        response.afterSend();
}

} // namespace api
