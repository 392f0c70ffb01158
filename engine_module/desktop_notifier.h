// Desktop notifications for finished and failed tasks, over the session bus
// (org.freedesktop.Notifications.Notify through GDBus).
//
// The notifier owns a thread with a GLib main context of its own; every bus step there is
// asynchronous and cancellable, so the engine never waits on the bus: Post only appends to a bounded
// queue (a burst beyond it is dropped, not queued without end) and wakes the thread. No session bus
// or no notification server means the notices are dropped and nothing else happens.
//
// Where the server advertises the "actions" capability, a notice carries "打开文件" and "打开目录";
// invoking one opens the task's own file or its folder (a file:// URI made from the path the engine
// saved, never anything the bus sent) with the desktop's default handler.
#pragma once

#include "common/i18n.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace engine_module
{

struct Notice
{
    enum class Kind
    {
        kFinished,
        kFailed,
        kWindowClosed, // the window went while tasks go on in the background
    };
    Kind kind = Kind::kFinished;
    std::string name;       // the file's name
    std::string path;       // the file's full path; the actions open it or its folder
    std::string cause;      // for a failure, in plain words
    std::int64_t count = 0; // kWindowClosed: the tasks queued or downloading
};

// The texts a notice shows, in the engine's language (its locale), which a service's environment
// sets for the whole session.
struct NoticeTexts
{
    std::string summary;
    std::string body;
    std::string open_file; // the actions' labels
    std::string open_folder;
};
[[nodiscard]] NoticeTexts TextsOf(const Notice& notice,
                                  common::i18n::Language language = common::i18n::ProcessLanguage());

class DesktopNotifier
{
public:
    static constexpr std::size_t kMaxQueued = 32;

    // Starts the thread, which reaches the session bus in the background. Null when notifications are
    // turned off (BRENNOWAY_NOTIFY=0) or the thread cannot be made.
    [[nodiscard]] static std::unique_ptr<DesktopNotifier> Start();
    // Cancels what is in flight, ends the thread and waits for it.
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Any thread; never blocks on the bus.
    void Post(Notice notice);

    struct Loop; // the GLib side, touched only on the notifier's thread

private:
    DesktopNotifier();
    void Run() noexcept;

    std::unique_ptr<Loop> loop_;
    std::mutex lock_;
    std::deque<Notice> queue_; // guarded by lock_
    bool draining_ = false;    // guarded by lock_: a wake-up is already on its way
    std::thread thread_;

    friend struct Loop;
};

} // namespace engine_module
