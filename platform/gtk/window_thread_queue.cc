#include "platform/gtk/window_thread_queue.h"

#include <glib.h>

// GLib hands an idle source from the posting thread to the loop thread under its own locks, which a
// ThreadSanitizer build cannot see (the library is not instrumented); the two calls below tell it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define BRENNOWAY_HANDED_OVER(address) __tsan_release(address)
#define BRENNOWAY_TAKEN_OVER(address) __tsan_acquire(address)
#else
#define BRENNOWAY_HANDED_OVER(address) (void)(address)
#define BRENNOWAY_TAKEN_OVER(address) (void)(address)
#endif

namespace platform_gtk
{

std::shared_ptr<WindowThreadQueue> WindowThreadQueue::Create()
{
    return std::shared_ptr<WindowThreadQueue>(new WindowThreadQueue());
}

bool WindowThreadQueue::Post(Task task)
{
    bool schedule = false;
    {
        std::scoped_lock lock(mutex_);
        if (closed_)
            return false;
        tasks_.push_back(std::move(task));
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (schedule)
    {
        // The source keeps the queue alive until it has run.
        auto* keep = new std::shared_ptr<WindowThreadQueue>(shared_from_this());
        BRENNOWAY_HANDED_OVER(keep);
        g_idle_add_full(G_PRIORITY_DEFAULT, &WindowThreadQueue::Drain, keep, &WindowThreadQueue::Release);
    }
    return true;
}

void WindowThreadQueue::Close()
{
    std::deque<Task> dropped;
    {
        std::scoped_lock lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
}

int WindowThreadQueue::Drain(void* data) noexcept
{
    BRENNOWAY_TAKEN_OVER(data);
    WindowThreadQueue& self = **static_cast<std::shared_ptr<WindowThreadQueue>*>(data);
    // One task at a time, and "scheduled" stays set until the queue is empty: a task that runs a
    // nested main loop (a modal dialog) then cannot let a later task overtake the ones still queued.
    for (;;)
    {
        Task task;
        {
            std::scoped_lock lock(self.mutex_);
            if (self.tasks_.empty() || self.closed_)
            {
                self.scheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            task = std::move(self.tasks_.front());
            self.tasks_.pop_front();
        }
        try
        {
            task();
        }
        catch (...)
        {
        }
    }
}

void WindowThreadQueue::Release(void* data) noexcept
{
    delete static_cast<std::shared_ptr<WindowThreadQueue>*>(data);
}

} // namespace platform_gtk
