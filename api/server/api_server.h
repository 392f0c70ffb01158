// The local API server. Each connection carries one exchange: one request frame in, "ping" answered
// here and every other request handed to the command handler, one response frame out, closed.
//
// Serving many clients fairly: one I/O thread accepts connections and reads and writes all of them
// without blocking, so a client that stalls mid-frame costs nobody else anything. A request read in
// full joins a first-come, first-served queue, from which a few handler threads take it; the answer
// goes back to the I/O thread to be written. Short status, ping and get requests have a lane of their
// own that is served first (a bounded number in a row), so a script's status check does not wait
// behind a flood of lists. Clients beyond the connection cap wait in the kernel's
// backlog, which is first-come, first-served too.
//
// Deadlines: a connection must deliver its whole request within a deadline of being accepted, and
// take its whole answer within another of it being ready; otherwise it is closed without a word.
//
// Safety: the socket lives in a private folder with mode 0600, and every connection's peer must run
// under this process's effective uid (SO_PEERCRED), since root passes the mode bits; any other peer
// is closed without a word.
//
// Long polls: a handler may park its answer (ApiResponse::parkUntil). The connection then waits on the
// I/O thread, holding no handler thread, until NotifyChange says something changed and the answer's
// condition holds, its own deadline passes, or the server stops; at most kMaxParked at once (more
// are answered "busy").
//
// Stopping: the I/O thread polls an eventfd that Stop writes, so it leaves promptly even while
// clients sit idle; it lets the handler threads finish the request each is running and answers every
// parked request before it ends.
#pragma once

#include "api/protocol/envelope.h"
#include "platform/local_socket.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace api
{

// Fills `response` for one parsed request. Returning false without having set ok=false turns the
// response into "unavailable" / "API handler is not available".
using ApiHandler = bool (*)(const ApiRequest& request, ApiResponse& response, void* user_data);

struct ApiServerDeadlines
{
    std::chrono::milliseconds request{5000};  // from accept to the whole request read
    std::chrono::milliseconds response{5000}; // from the answer being ready to it being taken
};
// Open connections at most; one more waits in the backlog until one of them ends.
inline constexpr std::size_t kMaxConnections = 256;
// Parked answers at most (see above).
inline constexpr std::size_t kMaxParked = 64;

class ApiServer
{
public:
    explicit ApiServer(ApiServerDeadlines deadlines = {});
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds the socket of `app_name` and starts the thread. Starting a running server changes
    // nothing and succeeds. Fails (with `error`) when the arguments are empty, when the socket
    // cannot be bound, or when a live server already listens on it (it is never taken over).
    [[nodiscard]] bool Start(std::string_view app_name, ApiHandler handler, void* user_data, std::string& error);
    // Ends the thread (waiting at most 6 s) and removes the socket file if it is still ours.
    // Stopping a stopped server does nothing.
    void Stop();

    // Something a parked answer may wait for has changed: they are looked at again. Any thread, at
    // any time in the server's life, stopped or not; returns at once and takes no lock.
    void NotifyChange() noexcept;

    // Whether the server is meant to run (it may have ended on its own after a fatal socket error).
    [[nodiscard]] bool Running() const { return run_flag_.load() == 1; }
    // The socket path of the running server; empty when stopped.
    [[nodiscard]] std::string SocketPath() const;

private:
    // What the thread works with, copied at start so that a thread abandoned by Stop after its
    // grace period never sees a later start's state.
    struct ThreadContext
    {
        int listen_fd = -1;
        int wake_fd = -1;
        int change_fd = -1;
        std::atomic<bool>* change_signaled = nullptr;
        ApiHandler handler = nullptr;
        void* user_data = nullptr;
        std::string api_name;
        ApiServerDeadlines deadlines;
    };

    void Run(const ThreadContext& context) noexcept;

    const ApiServerDeadlines deadlines_;
    // Serialises Start and Stop; never taken by the server thread.
    std::mutex control_mutex_;
    // 1 while the server is meant to run; the only signal the thread obeys besides the eventfd.
    std::atomic<int> run_flag_{0};
    platform::UniqueFd wake_fd_;       // touched only under control_mutex_
    platform::LocalListener listener_; // touched only under control_mutex_
    std::thread thread_;               // touched only under control_mutex_
    // Written by NotifyChange, read by the I/O thread; lives as long as the server object.
    platform::UniqueFd change_fd_;
    // Set while a write to change_fd_ is unread, so a burst of changes costs one write.
    std::atomic<bool> change_signaled_{false};

    mutable std::mutex state_mutex_;
    std::condition_variable thread_done_cv_;
    bool thread_done_ = true; // guarded by state_mutex_
    std::string socket_path_; // guarded by state_mutex_
};

} // namespace api
