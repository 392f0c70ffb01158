/*
 * Shows desktop notices for finished and failed downloads, and for a closed window with tasks
 * still running, through the session bus notification service. Post queues a notice under lock_
 * from any thread and schedules Drain on a private GLib context that a dedicated thread runs in
 * Run. Run connects asynchronously; OnConnected subscribes to action and close signals and asks
 * for the server's capabilities, and until that reply arrives notices only accumulate. Each Notify
 * reply maps the notice id to the task's file, so that a clicked action opens that file or its
 * folder. The destructor cancels, quits the loop and joins; Run waits for every owed callback
 * before closing the connection.
 */
#include "engine_module/desktop_notifier.h"

#include "common/i18n.h"
#include "common/text.h"

#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include <sys/stat.h>

namespace engine_module
{
namespace
{

// The service's well-known name, path and interface; both signal subscriptions also filter on
// them, so only that sender's signals arrive.
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Brennoway";
constexpr const char* kIconName = "brennoway";
// Action keys sent with each notice and matched back in OnAction; the server reports the key,
// never the label.
constexpr const char* kOpenFileKey = "open-file";
constexpr const char* kOpenFolderKey = "open-folder";
// Applies to both Notify and GetCapabilities calls.
constexpr int kCallTimeoutMs = 10000;
// Notices whose actions may still be invoked; older ones are forgotten (their actions then do nothing).
constexpr std::size_t kMaxRemembered = 64;

// True only when BRENNOWAY_NOTIFY equals one of the four words, ignoring ASCII case; unset or any
// other value, such as "1" or "yes", leaves notices on.
bool NotificationsOff()
{
    const char* value = std::getenv("BRENNOWAY_NOTIFY");
    if (value == nullptr)
        return false;
    for (const std::string_view off : {"0", "off", "no", "false"})
    {
        if (common::EqualsIgnoreAsciiCase(value, off))
            return true;
    }
    return false;
}

// The session bus, or empty. An engine started without the session's environment (cron, a login
// shell over SSH) still finds systemd's per-user bus; nothing is ever auto-launched.
std::string SessionBusAddress()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0')
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative runtime directory is rejected, so no bus path is built from it.
    if (runtime == nullptr || runtime[0] != '/')
        return {};
    const std::string path = std::string(runtime) + "/bus";
    struct stat st
    {
    };
    // Only a socket counts: a plain file left at that path yields no address.
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return {};
    // The path is escaped because characters that carry meaning in D-Bus address syntax would
    // otherwise corrupt the "unix:path=" address.
    gchar* escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// "/a/b.txt" gives "/a", "/b.txt" gives "/", and "b.txt" gives empty, which drops both the
// saved-to body and the open-folder target.
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void AttachIdle(GMainContext* context, GSourceFunc fn, gpointer data)
{
    // Always dispatched by the notifier's loop: g_main_context_invoke would run `fn` on the caller's
    // thread whenever the context happened to be free.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, context);
    // The attached context holds its own reference, so the source lives until `fn` returns
    // G_SOURCE_REMOVE.
    g_source_unref(source);
}

} // namespace

// Any kind other than finished or window-closed is treated as a failure. The finished body appears
// only when the path has a folder; the two action labels are filled for every kind, and Send
// decides whether they are used.
NoticeTexts TextsOf(const Notice& notice, common::i18n::Language language)
{
    using common::i18n::Format;
    using common::i18n::Translate;
    NoticeTexts texts;
    if (notice.kind == Notice::Kind::kFinished)
    {
        texts.summary = Format(Translate("下载完成：{1}", language), {notice.name});
        const std::string folder = FolderOf(notice.path);
        if (!folder.empty())
            texts.body = Format(Translate("已保存到 {1}", language), {folder});
    }
    else if (notice.kind == Notice::Kind::kWindowClosed)
    {
        texts.summary =
            Format(Translate("窗口已关闭，{1} 个任务在后台继续下载", language), {std::to_string(notice.count)});
    }
    else
    {
        texts.summary = Format(Translate("下载失败：{1}", language), {notice.name});
        // The cause is the engine's API text, in Chinese whatever the locale.
        texts.body = notice.cause.empty() ? std::string(Translate("原因不明", language))
                                          : common::i18n::LocalizeApiText(notice.cause, language);
    }
    texts.open_file = Translate("打开文件", language);
    texts.open_folder = Translate("打开目录", language);
    return texts;
}

// Everything the notifier thread works with; apart from the owner's queue, which is guarded by
// lock_, its fields are used only on that thread once Run starts.
struct DesktopNotifier::Loop
{
    enum class Bus
    {
        kConnecting,
        kReady,
        kAbsent,
    };

    DesktopNotifier* owner = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GCancellable* cancellable = nullptr;
    GDBusConnection* connection = nullptr;
    guint action_subscription = 0;
    guint closed_subscription = 0;
    // kConnecting until the capabilities reply, kReady afterwards even when that call failed,
    // kAbsent when there is no address or the connection fails.
    Bus bus = Bus::kConnecting;
    // Both come from GetCapabilities and stay false when the server did not answer.
    bool actions = false;
    bool markup = false;
    int pending = 0;                        // asynchronous calls whose callbacks are still owed
    std::map<guint32, std::string> targets; // notification id → the task's file
    std::deque<guint32> remembered;         // the same ids, oldest first

    // One per Notify call, allocated in Send and freed by OnNotified.
    struct Sent
    {
        Loop* loop;
        std::string path; // empty: the notice carries no actions
    };

    static gboolean Quit(gpointer data) noexcept
    {
        g_main_loop_quit(static_cast<Loop*>(data)->loop);
        return G_SOURCE_REMOVE;
    }

    // Resetting draining_ lets a later Post schedule Drain again; with the bus absent, that Drain
    // then discards the batch.
    void DropQueue()
    {
        std::scoped_lock lock(owner->lock_);
        owner->queue_.clear();
        owner->draining_ = false;
    }

    static gboolean Drain(gpointer data) noexcept
    {
        auto& self = *static_cast<Loop*>(data);
        try
        {
            if (self.bus == Bus::kConnecting)
            {
                // Sent once the bus answers; until then the queue only fills.
                std::scoped_lock lock(self.owner->lock_);
                // Drain is called again directly by OnCapabilities, so nothing queued meanwhile is
                // lost.
                self.owner->draining_ = false;
                return G_SOURCE_REMOVE;
            }
            std::deque<Notice> batch;
            {
                std::scoped_lock lock(self.owner->lock_);
                // The whole queue is taken under the lock and sent without it, so Post never waits
                // on D-Bus calls.
                batch.swap(self.owner->queue_);
                self.owner->draining_ = false;
            }
            // With no bus, or during shutdown, the batch is discarded.
            if (self.bus != Bus::kReady || g_cancellable_is_cancelled(self.cancellable))
                return G_SOURCE_REMOVE;
            for (const Notice& notice : batch)
                self.Send(notice);
        }
        catch (...)
        {
        }
        return G_SOURCE_REMOVE;
    }

    void Send(const Notice& notice)
    {
        const NoticeTexts texts = TextsOf(notice);
        std::string body = texts.body;
        // Only the body is escaped, and only when the server announced body-markup, so names
        // containing '<' or '&' are shown literally.
        if (markup)
        {
            gchar* escaped = g_markup_escape_text(body.c_str(), -1);
            body = escaped;
            g_free(escaped);
        }
        // g_filename_to_uri in OnAction needs an absolute path, so a notice with a relative path
        // carries no actions.
        const bool with_actions = actions && !notice.path.empty() && notice.path[0] == '/';
        GVariantBuilder action_list;
        g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
        if (with_actions)
        {
            // A failed task's file is partial: only its folder is worth opening.
            if (notice.kind == Notice::Kind::kFinished)
            {
                g_variant_builder_add(&action_list, "s", kOpenFileKey);
                g_variant_builder_add(&action_list, "s", texts.open_file.c_str());
            }
            g_variant_builder_add(&action_list, "s", kOpenFolderKey);
            g_variant_builder_add(&action_list, "s", texts.open_folder.c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("brennoway"));
        g_variant_builder_add(&hints, "{sv}", "category",
                              g_variant_new_string(notice.kind == Notice::Kind::kFinished ? "transfer.complete"
                                                   : notice.kind == Notice::Kind::kFailed ? "transfer.error"
                                                                                          : "transfer"));
        // A replaces id of 0 asks for a new notice, and an expiry of -1 leaves the timeout to the
        // server; the floating variant is consumed by the call.
        GVariant* parameters = g_variant_new("(susssasa{sv}i)", kAppName, 0U, kIconName, texts.summary.c_str(),
                                             body.c_str(), &action_list, &hints, -1);
        auto* sent = new Sent{this, with_actions ? notice.path : std::string()};
        // Counted before the call and uncounted in OnNotified, so Run can wait for the callback
        // even after cancellation.
        ++pending;
        g_dbus_connection_call(connection, kBusName, kObjectPath, kInterface, "Notify", parameters,
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable,
                               &Loop::OnNotified, sent);
    }

    static void OnNotified(GObject* source, GAsyncResult* result, gpointer data) noexcept
    {
        // Owning the Sent here frees it on every return path.
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        Loop& self = *sent->loop;
        --self.pending;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr)
        {
            // No notification server, or it failed: the notice is simply not shown.
            g_clear_error(&error);
            return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // A notice without actions, or a zero id, has nothing to remember.
        if (sent->path.empty() || id == 0)
            return;
        try
        {
            self.targets[id] = std::move(sent->path);
            self.remembered.push_back(id);
            // Caps the map: the 65th remembered id evicts the oldest, whose actions then do
            // nothing.
            while (self.remembered.size() > kMaxRemembered)
            {
                self.targets.erase(self.remembered.front());
                self.remembered.pop_front();
            }
        }
        catch (...)
        {
        }
    }

    static void OnAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) noexcept
    {
        auto& self = *static_cast<Loop*>(data);
        // A signal of any other shape is ignored before it is unpacked.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
            return;
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        // Ids that were forgotten, closed, or belong to another application's notices find nothing
        // here.
        const auto found = self.targets.find(id);
        if (found == self.targets.end())
            return;
        try
        {
            // Only the task's own file or folder, whatever else the signal might carry.
            std::string target;
            if (g_strcmp0(key, kOpenFileKey) == 0)
                target = found->second;
            else if (g_strcmp0(key, kOpenFolderKey) == 0)
                target = FolderOf(found->second);
            if (target.empty())
                return;
            GError* error = nullptr;
            // A path that cannot become a file URI sets an error, which is cleared below, and
            // nothing is launched.
            gchar* uri = g_filename_to_uri(target.c_str(), nullptr, &error);
            if (uri != nullptr)
            {
                (void)g_app_info_launch_default_for_uri(uri, nullptr, &error);
                g_free(uri);
            }
            g_clear_error(&error);
        }
        catch (...)
        {
        }
    }

    static void OnClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) noexcept
    {
        auto& self = *static_cast<Loop*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
            return;
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        // Erasing the id ends its actions; when it later falls off `remembered`, that erase finds
        // nothing.
        self.targets.erase(id); // `remembered` keeps the id until it falls off the front
    }

    static void OnCapabilities(GObject* source, GAsyncResult* result, gpointer data) noexcept
    {
        auto& self = *static_cast<Loop*>(data);
        --self.pending;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr)
        {
            // Cancellation means shutdown: the bus state stays as it is and nothing is drained.
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_clear_error(&error);
            if (cancelled)
                return;
            // No server yet: notices still go out plain, and reach one that starts later.
        }
        else
        {
            GVariantIter* iter = nullptr;
            const gchar* capability = nullptr;
            g_variant_get(reply, "(as)", &iter);
            while (g_variant_iter_next(iter, "&s", &capability))
            {
                if (g_strcmp0(capability, "actions") == 0)
                    self.actions = true;
                else if (g_strcmp0(capability, "body-markup") == 0)
                    self.markup = true;
            }
            g_variant_iter_free(iter);
            g_variant_unref(reply);
        }
        // Ready whether or not capabilities arrived; the drain sends whatever queued while
        // connecting.
        self.bus = Bus::kReady;
        (void)Drain(&self);
    }

    static void OnConnected(GObject*, GAsyncResult* result, gpointer data) noexcept
    {
        auto& self = *static_cast<Loop*>(data);
        --self.pending;
        GError* error = nullptr;
        self.connection = g_dbus_connection_new_for_address_finish(result, &error);
        if (self.connection == nullptr)
        {
            g_clear_error(&error);
            // With no connection, the queue is dropped and later notices are discarded by Drain.
            self.bus = Bus::kAbsent;
            self.DropQueue();
            return;
        }
        // Both subscriptions get the Loop as user data and are removed in Run before the Loop can
        // go.
        self.action_subscription =
            g_dbus_connection_signal_subscribe(self.connection, kBusName, kInterface, "ActionInvoked", kObjectPath,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Loop::OnAction, &self, nullptr);
        self.closed_subscription =
            g_dbus_connection_signal_subscribe(self.connection, kBusName, kInterface, "NotificationClosed", kObjectPath,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Loop::OnClosed, &self, nullptr);
        ++self.pending;
        g_dbus_connection_call(self.connection, kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr,
                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                               self.cancellable, &Loop::OnCapabilities, &self);
    }
};

// A private context, not the default one, so this loop dispatches only what the notifier attaches.
DesktopNotifier::DesktopNotifier() : loop_(std::make_unique<Loop>())
{
    loop_->owner = this;
    loop_->context = g_main_context_new();
    loop_->loop = g_main_loop_new(loop_->context, FALSE);
    loop_->cancellable = g_cancellable_new();
}

// Null when notices are turned off in the environment or when creating the notifier or its thread
// throws.
std::unique_ptr<DesktopNotifier> DesktopNotifier::Start()
{
    if (NotificationsOff())
        return nullptr;
    try
    {
        std::unique_ptr<DesktopNotifier> notifier(new DesktopNotifier());
        notifier->thread_ = std::thread([raw = notifier.get()]() noexcept { raw->Run(); });
        return notifier;
    }
    catch (...)
    {
        return nullptr;
    }
}

// Cancelling first makes pending calls finish quickly; Quit then stops g_main_loop_run, and the
// join waits for Run's cleanup to finish before the context is freed.
DesktopNotifier::~DesktopNotifier()
{
    if (thread_.joinable())
    {
        g_cancellable_cancel(loop_->cancellable);
        AttachIdle(loop_->context, &Loop::Quit, loop_.get());
        thread_.join();
    }
    g_main_loop_unref(loop_->loop);
    g_main_context_unref(loop_->context);
    g_object_unref(loop_->cancellable);
}

void DesktopNotifier::Post(Notice notice)
{
    bool wake = false;
    {
        std::scoped_lock lock(lock_);
        // A full queue silently drops the new notice.
        if (queue_.size() >= kMaxQueued)
            return;
        queue_.push_back(std::move(notice));
        // Only the first Post since the last drain attaches Drain; later ones join the same batch.
        wake = !draining_;
        draining_ = true;
    }
    if (wake)
        AttachIdle(loop_->context, &Loop::Drain, loop_.get());
}

void DesktopNotifier::Run() noexcept
{
    Loop& self = *loop_;
    // Made the thread default so asynchronous GIO calls deliver their callbacks on this context.
    g_main_context_push_thread_default(self.context);
    try
    {
        const std::string address = SessionBusAddress();
        if (address.empty())
        {
            self.bus = Loop::Bus::kAbsent;
            self.DropQueue();
        }
        else
        {
            ++self.pending;
            // A private connection authenticated as a client and registered on the message bus, so
            // Run can close it at the end.
            g_dbus_connection_new_for_address(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, self.cancellable, &Loop::OnConnected, &self);
        }
    }
    catch (...)
    {
        self.bus = Loop::Bus::kAbsent;
    }
    g_main_loop_run(self.loop);
    // Every cancelled call still owes its callback, which touches this loop: wait for them all.
    g_cancellable_cancel(self.cancellable);
    // Blocking iterations until the count reaches zero keeps any callback from touching a freed
    // Loop.
    while (self.pending > 0)
        g_main_context_iteration(self.context, TRUE);
    // Unsubscribing before the close means no signal callback can run after Run returns.
    if (self.connection != nullptr)
    {
        g_dbus_connection_signal_unsubscribe(self.connection, self.action_subscription);
        g_dbus_connection_signal_unsubscribe(self.connection, self.closed_subscription);
        (void)g_dbus_connection_close_sync(self.connection, nullptr, nullptr);
        g_object_unref(self.connection);
        self.connection = nullptr;
    }
    // Sources still attached (a late Post) are dropped with the context.
    while (g_main_context_iteration(self.context, FALSE))
    {
    }
    // Run returns only after every pending callback has finished and the connection is closed.
    g_main_context_pop_thread_default(self.context);
}

} // namespace engine_module
