// Posting work to the window thread (the thread that runs the GLib main loop).
//
// Tasks run on the window thread in the order they were posted, from whichever threads posted
// them: one mutex-guarded FIFO, drained by a single idle source that is scheduled when the queue
// goes from empty to non-empty. (g_main_context_invoke would not do: it runs a task at once when
// the caller already owns the context, overtaking tasks still queued.) After Close, posts are
// refused and pending tasks are dropped, so a worker that outlives the window never reaches it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform_gtk
{

class WindowThreadQueue : public std::enable_shared_from_this<WindowThreadQueue>
{
public:
    using Task = std::function<void()>;

    // Drains on the default main context.
    [[nodiscard]] static std::shared_ptr<WindowThreadQueue> Create();

    // Any thread. False (and the task is dropped) once the queue is closed.
    bool Post(Task task);
    // Window thread: drops what is pending and refuses later posts.
    void Close();

private:
    WindowThreadQueue() = default;
    static int Drain(void* self) noexcept;
    static void Release(void* self) noexcept;

    std::mutex mutex_;
    std::deque<Task> tasks_; // guarded by mutex_
    bool scheduled_ = false; // guarded by mutex_
    bool closed_ = false;    // guarded by mutex_
};

} // namespace platform_gtk
