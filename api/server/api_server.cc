#include "api/server/api_server.h"

#include "common/text.h"
#include "platform/clock.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace api
{
namespace
{

using Clock = std::chrono::steady_clock;

constexpr auto kStopGrace = std::chrono::milliseconds(6000);
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr int kQuickStreak = 8;
constexpr unsigned kMinHandlerThreads = 4;
constexpr unsigned kMaxHandlerThreads = 8;

// Errors after which the next accept may well succeed; anything else ends the thread.
bool IsTransientAcceptError(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO;
}

bool WouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

// A status, ping or get asks for little work; under a flood of lists and adds it need not wait for
// all of them. Only small bodies are read here, on the I/O thread.
bool IsQuickRequest(const std::string& body)
{
    if (body.size() > 4096)
        return false;
    JsonObject members;
    std::string error;
    if (!ParseFlatObject(body, members, error))
        return true; // answered with an error at once
    const std::string cmd = members.GetString("cmd", "");
    return common::EqualsIgnoreAsciiCase(cmd, "status") || common::EqualsIgnoreAsciiCase(cmd, "ping") ||
           common::EqualsIgnoreAsciiCase(cmd, "get") || common::EqualsIgnoreAsciiCase(cmd, "wait");
}

// One client's exchange. The I/O thread owns it; while `handling` is set a handler thread works on
// `body`, `out` and `after_send`, and the I/O thread leaves those alone.
struct Connection
{
    platform::UniqueFd fd;
    std::uint32_t start_tick = 0;
    Clock::time_point deadline;
    std::array<unsigned char, 4> header{};
    std::size_t header_got = 0;
    std::uint32_t length = 0;
    std::string body;
    bool handling = false;
    bool writing = false;
    bool quick = false; // a short request for a command that takes little time
    std::string out;    // the whole response frame, length prefix included
    std::size_t out_sent = 0;
    std::function<void()> after_send;
    // An answer the handler parked: set by the handler thread, then the I/O thread's alone.
    struct Parked
    {
        ApiRequest request;
        ApiResponse response;
    };
    std::unique_ptr<Parked> parked;
};

enum class Progress
{
    kMore,
    kDone,
    kClose,
};

// Reads what has arrived. The body grows as bytes come, so a client that announces 4 MiB and sends
// nothing costs no memory.
Progress ReadSome(Connection& c)
{
    for (;;)
    {
        if (c.header_got < c.header.size())
        {
            const ssize_t n =
                ::recv(c.fd.Get(), c.header.data() + c.header_got, c.header.size() - c.header_got, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && WouldBlock(errno))
                return Progress::kMore;
            if (n <= 0)
                return Progress::kClose;
            c.header_got += static_cast<std::size_t>(n);
            if (c.header_got < c.header.size())
                continue;
            c.length = DecodeFrameLength(c.header.data());
            if (c.length > kMaxFrameBytes)
                return Progress::kClose;
            if (c.length == 0)
                return Progress::kDone;
            continue;
        }
        char chunk[kReadChunk];
        const std::size_t want = std::min<std::size_t>(sizeof(chunk), c.length - c.body.size());
        const ssize_t n = ::recv(c.fd.Get(), chunk, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && WouldBlock(errno))
            return Progress::kMore;
        if (n <= 0)
            return Progress::kClose;
        c.body.append(chunk, static_cast<std::size_t>(n));
        if (c.body.size() == c.length)
            return Progress::kDone;
    }
}

Progress WriteSome(Connection& c)
{
    while (c.out_sent < c.out.size())
    {
        const ssize_t n =
            ::send(c.fd.Get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && WouldBlock(errno))
            return Progress::kMore;
        if (n <= 0)
            return Progress::kClose;
        c.out_sent += static_cast<std::size_t>(n);
    }
    return Progress::kDone;
}

// The response as a whole frame; empty when it cannot be framed (above 4 MiB).
std::string Frame(const ApiRequest& request, ApiResponse& response, std::uint32_t start_tick,
                  const std::string& api_name, std::function<void()>& after_send)
{
    response.elapsedMs = platform::TickCount() - start_tick;
    after_send = std::move(response.afterSend);
    const std::string json =
        BuildResponseJson(api_name, request.requestId, request.cmd, response, static_cast<std::uint64_t>(::getpid()));
    if (json.size() > kMaxFrameBytes)
        return {};
    const auto length = EncodeFrameLength(static_cast<std::uint32_t>(json.size()));
    std::string frame(length.begin(), length.end());
    frame += json;
    return frame;
}

// The response to one request as a whole frame, as Frame makes it; empty with `parked` set when the
// handler parked its answer.
std::string Answer(const std::string& body, std::uint32_t start_tick, ApiHandler handler, void* user_data,
                   const std::string& api_name, std::function<void()>& after_send,
                   std::unique_ptr<Connection::Parked>& parked)
{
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
    else if (handler != nullptr)
    {
        if (!handler(request, response, user_data) && response.ok)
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
    if (response.parkUntil && response.parkAnswer && response.ok && !response.parkUntil())
    {
        parked = std::make_unique<Connection::Parked>();
        parked->request = std::move(request);
        parked->response = std::move(response);
        return {};
    }
    if (response.parkAnswer && response.ok)
        response.parkAnswer(response);
    return Frame(request, response, start_tick, api_name, after_send);
}

// The I/O thread's loop and the handler threads it owns.
class ConnectionLoop
{
public:
    ConnectionLoop(int listen_fd, int wake_fd, int change_fd, std::atomic<bool>& change_signaled, ApiHandler handler,
                   void* user_data, std::string api_name, ApiServerDeadlines deadlines,
                   const std::atomic<int>& run_flag)
        : listen_fd_(listen_fd), wake_fd_(wake_fd), change_fd_(change_fd), change_signaled_(change_signaled),
          handler_(handler), user_data_(user_data), api_name_(std::move(api_name)), deadlines_(deadlines),
          run_flag_(run_flag)
    {
    }

    ~ConnectionLoop()
    {
        StopWorkers();
        // Answers that were ready but not yet written: their follow-up steps still run.
        for (const auto& c : connections_)
        {
            if (!c->handling && c->after_send)
                c->after_send();
        }
        for (Connection* c : finished_)
        {
            if (c->after_send)
                c->after_send();
        }
    }

    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Runs on the thread that becomes the I/O thread: the connections belong to it alone.
    void Run()
    {
        io_thread_ = std::this_thread::get_id();
        done_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!done_fd_)
            return;
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned handlers = std::clamp(cores, kMinHandlerThreads, kMaxHandlerThreads);
        for (unsigned i = 0; i < handlers; ++i)
            workers_.emplace_back([this]() noexcept { WorkerLoop(); });

        const uid_t own_uid = ::geteuid();
        std::vector<pollfd> fds;
        while (run_flag_.load() == 1)
        {
            const bool accepting = connections_.size() < kMaxConnections;
            fds.clear();
            fds.push_back({wake_fd_, POLLIN, 0});
            fds.push_back({done_fd_.Get(), POLLIN, 0});
            fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
            fds.push_back({change_fd_, POLLIN, 0});
            for (const auto& c : connections_)
                fds.push_back({c->handling ? -1 : c->fd.Get(), static_cast<short>(c->writing ? POLLOUT : POLLIN), 0});

            if (::poll(fds.data(), fds.size(), NextTimeoutMs()) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents != 0 || run_flag_.load() != 1)
            {
                FinishOnIoThread();
                return;
            }
            if ((fds[2].revents & (POLLERR | POLLNVAL)) != 0)
                return;

            // Connections first (their indexes match fds until the vector changes), then new ones.
            std::vector<std::size_t> closing;
            for (std::size_t i = 0; i < connections_.size(); ++i)
            {
                if (fds[kFixedFds + i].revents != 0 && StepOnIoThread(*connections_[i]) == Progress::kClose)
                    closing.push_back(i);
            }
            CloseAllOnIoThread(closing);
            if (fds[1].revents != 0)
                CollectFinishedOnIoThread();
            if (fds[3].revents != 0)
            {
                // Cleared before the look, so a change after it writes again.
                change_signaled_.store(false);
                std::uint64_t count = 0;
                (void)!::read(change_fd_, &count, sizeof(count));
            }
            // Every round: a change, a deadline or a parked answer just collected may each free one.
            AnswerParkedOnIoThread(false);
            ExpireDeadlinesOnIoThread();
            if ((fds[2].revents & POLLIN) != 0 && !AcceptPendingOnIoThread(own_uid))
                return;
        }
        FinishOnIoThread(); // Stop came between two rounds
    }

private:
    static constexpr std::size_t kFixedFds = 4; // wake, done, listen, change

    // Lets each handler thread finish the request it runs, then ends them.
    void StopWorkers()
    {
        {
            std::scoped_lock lock(queue_mutex_);
            stopping_ = true;
        }
        queue_cv_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
        workers_.clear();
    }

    // The server stops: the requests being handled end (a wait among them parks), and every parked
    // request is answered with what it waited for, as far as its socket takes the answer at once.
    void FinishOnIoThread()
    {
        AssertOnIoThread();
        StopWorkers();
        CollectFinishedOnIoThread();
        AnswerParkedOnIoThread(true);
    }

    void AssertOnIoThread() const { assert(std::this_thread::get_id() == io_thread_); }

    // Answers the parked requests whose condition holds or whose deadline passed; every one when
    // `all` (the server stops). An answer goes out as far as the socket takes it at once.
    void AnswerParkedOnIoThread(bool all)
    {
        AssertOnIoThread();
        if (parked_count_ == 0)
            return;
        const auto now = Clock::now();
        std::vector<std::size_t> closing;
        for (std::size_t i = 0; i < connections_.size(); ++i)
        {
            Connection& c = *connections_[i];
            if (c.handling || !c.parked)
                continue;
            Connection::Parked& p = *c.parked;
            if (!all && c.deadline > now && !p.response.parkUntil())
                continue;
            p.response.parkAnswer(p.response);
            c.out = Frame(p.request, p.response, c.start_tick, api_name_, c.after_send);
            c.parked.reset();
            --parked_count_;
            c.writing = true;
            c.deadline = now + deadlines_.response;
            if (c.out.empty() || StepOnIoThread(c) == Progress::kClose)
            {
                RunAfterSend(c);
                closing.push_back(i);
            }
        }
        CloseAllOnIoThread(closing);
    }

    // Reading or writing as far as the socket allows; kClose when the connection is finished with.
    Progress StepOnIoThread(Connection& c)
    {
        AssertOnIoThread();
        if (c.parked)
            return Progress::kClose; // the client hung up (or broke the one-exchange rule) while waiting
        if (c.writing)
        {
            const Progress p = WriteSome(c);
            if (p != Progress::kMore)
                RunAfterSend(c);
            return p == Progress::kMore ? Progress::kMore : Progress::kClose;
        }
        const Progress p = ReadSome(c);
        if (p == Progress::kDone)
        {
            c.handling = true;
            c.quick = IsQuickRequest(c.body);
            {
                std::scoped_lock lock(queue_mutex_);
                (c.quick ? quick_ : other_).push_back(&c);
            }
            queue_cv_.notify_one();
            return Progress::kMore;
        }
        return p;
    }

    static void RunAfterSend(Connection& c)
    {
        if (c.after_send)
        {
            auto step = std::move(c.after_send);
            c.after_send = nullptr;
            step();
        }
    }

    void CloseAllOnIoThread(std::vector<std::size_t>& indexes)
    {
        AssertOnIoThread();
        // From the back, so the swap with the last element never moves one still to be closed.
        for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
        {
            if (connections_[*it]->parked && !connections_[*it]->handling)
                --parked_count_;
            connections_[*it] = std::move(connections_.back());
            connections_.pop_back();
        }
        indexes.clear();
    }

    void CollectFinishedOnIoThread()
    {
        AssertOnIoThread();
        std::uint64_t count = 0;
        (void)!::read(done_fd_.Get(), &count, sizeof(count));
        std::vector<Connection*> finished;
        {
            std::scoped_lock lock(finished_mutex_);
            finished.swap(finished_);
        }
        std::vector<std::size_t> closing;
        for (Connection* c : finished)
        {
            c->handling = false;
            if (c->parked)
            {
                if (parked_count_ < kMaxParked)
                {
                    ++parked_count_;
                    c->deadline = Clock::now() + c->parked->response.parkFor;
                    continue;
                }
                // Too many waiting: answered now, as busy.
                ApiResponse busy;
                busy.ok = false;
                busy.code = "busy";
                busy.message = "too many requests are waiting for a change; try again later";
                c->out = Frame(c->parked->request, busy, c->start_tick, api_name_, c->after_send);
                c->parked.reset();
            }
            c->writing = true;
            c->deadline = Clock::now() + deadlines_.response;
            // An answer that cannot be framed closes the connection without one.
            if (c->out.empty() || StepOnIoThread(*c) == Progress::kClose)
            {
                RunAfterSend(*c);
                closing.push_back(IndexOf(c));
            }
        }
        std::sort(closing.begin(), closing.end());
        CloseAllOnIoThread(closing);
    }

    std::size_t IndexOf(const Connection* c) const
    {
        for (std::size_t i = 0; i < connections_.size(); ++i)
        {
            if (connections_[i].get() == c)
                return i;
        }
        return connections_.size();
    }

    void ExpireDeadlinesOnIoThread()
    {
        AssertOnIoThread();
        const auto now = Clock::now();
        std::vector<std::size_t> closing;
        for (std::size_t i = 0; i < connections_.size(); ++i)
        {
            Connection& c = *connections_[i];
            if (!c.handling && c.deadline <= now)
            {
                RunAfterSend(c);
                closing.push_back(i);
            }
        }
        CloseAllOnIoThread(closing);
    }

    int NextTimeoutMs() const
    {
        std::optional<Clock::time_point> next;
        for (const auto& c : connections_)
        {
            if (!c->handling && (!next || c->deadline < *next))
                next = c->deadline;
        }
        if (!next)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
    }

    // False when the listening socket has failed for good.
    bool AcceptPendingOnIoThread(uid_t own_uid)
    {
        AssertOnIoThread();
        while (connections_.size() < kMaxConnections)
        {
            platform::UniqueFd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd)
                return IsTransientAcceptError(errno);
            const auto peer = platform::PeerUid(fd.Get());
            if (!peer || *peer != own_uid)
                continue; // another user's process (root passes the 0600 mode): closed without a word
            auto c = std::make_unique<Connection>();
            c->fd = std::move(fd);
            c->start_tick = platform::TickCount();
            c->deadline = Clock::now() + deadlines_.request;
            connections_.push_back(std::move(c));
            // Most clients have written their request by now; reading it at once saves a poll round.
            if (StepOnIoThread(*connections_.back()) == Progress::kClose)
                connections_.pop_back();
        }
        return true;
    }

    void WorkerLoop() noexcept
    {
        for (;;)
        {
            Connection* c = nullptr;
            {
                std::unique_lock lock(queue_mutex_);
                queue_cv_.wait(lock, [this] { return stopping_ || !quick_.empty() || !other_.empty(); });
                if (stopping_)
                    return;
                // Quick requests go first, but never more than kQuickStreak in a row while others wait.
                const bool take_quick = !quick_.empty() && (other_.empty() || quick_streak_ < kQuickStreak);
                std::deque<Connection*>& lane = take_quick ? quick_ : other_;
                quick_streak_ = take_quick ? quick_streak_ + 1 : 0;
                c = lane.front();
                lane.pop_front();
            }
            try
            {
                c->out = Answer(c->body, c->start_tick, handler_, user_data_, api_name_, c->after_send, c->parked);
            }
            catch (...)
            {
                c->out.clear(); // allocation failure: closed without an answer
                c->parked.reset();
            }
            {
                std::scoped_lock lock(finished_mutex_);
                finished_.push_back(c);
            }
            const std::uint64_t one = 1;
            (void)!::write(done_fd_.Get(), &one, sizeof(one));
        }
    }

    const int listen_fd_;
    const int wake_fd_;
    const int change_fd_;
    std::atomic<bool>& change_signaled_;
    std::size_t parked_count_ = 0; // I/O thread only
    const ApiHandler handler_;
    void* const user_data_;
    const std::string api_name_;
    const ApiServerDeadlines deadlines_;
    const std::atomic<int>& run_flag_;

    std::thread::id io_thread_;                            // set by Run
    std::vector<std::unique_ptr<Connection>> connections_; // I/O thread only
    platform::UniqueFd done_fd_;                           // handler threads signal finished answers
    std::vector<std::thread> workers_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    // Requests read in full, oldest first, in two lanes. All guarded by queue_mutex_.
    std::deque<Connection*> quick_;
    std::deque<Connection*> other_;
    int quick_streak_ = 0;
    bool stopping_ = false;

    std::mutex finished_mutex_;
    std::vector<Connection*> finished_; // guarded by finished_mutex_
};

} // namespace

ApiServer::ApiServer(ApiServerDeadlines deadlines)
    : deadlines_(deadlines), change_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ApiServer::~ApiServer()
{
    Stop();
}

void ApiServer::NotifyChange() noexcept
{
    if (change_fd_ && !change_signaled_.exchange(true))
    {
        const std::uint64_t one = 1;
        (void)!::write(change_fd_.Get(), &one, sizeof(one));
    }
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
    if (!wake || !change_fd_)
    {
        error = common::Error::FromSyscall("eventfd", errno).message;
        return false;
    }
    auto listener = platform::ListenLocal(path.value(), SOMAXCONN);
    if (!listener)
    {
        error = listener.error().message;
        return false;
    }

    ThreadContext context;
    context.listen_fd = listener.value().fd.Get();
    context.wake_fd = wake.Get();
    context.change_fd = change_fd_.Get();
    context.change_signaled = &change_signaled_;
    context.handler = handler;
    context.user_data = user_data;
    context.api_name = ApiNameFor(app_name);
    context.deadlines = deadlines_;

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
        ConnectionLoop loop(context.listen_fd, context.wake_fd, context.change_fd, *context.change_signaled,
                            context.handler, context.user_data, context.api_name, context.deadlines, run_flag_);
        loop.Run();
    }
    catch (...)
    {
        // Thread or allocation failure is all that can be thrown here; the server stops answering.
    }
    std::scoped_lock lock(state_mutex_);
    thread_done_ = true;
    thread_done_cv_.notify_all();
}

} // namespace api
