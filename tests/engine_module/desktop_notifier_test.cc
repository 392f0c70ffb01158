// Desktop notices over a real session bus (dbus-daemon) to a small notification server of the test's
// own, against a real engine downloading from the fault server.
#include "engine_module/desktop_notifier.h"
#include "engine_module/engine_service.h"
#include "tests/api/raw_client.h"
#include "tests/api/runtime_env.h"
#include "tests/fault_server/fault_server.h"
#include "tests/support/child_process.h"
#include "tests/support/chinese_texts.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace
{

using namespace std::chrono_literals;
using engine_module::EngineService;
using test_support::Sandbox;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv
{
public:
    // Remembers the variable's current value before changing it, then sets it or, for
    // std::nullopt, unsets it; the destructor puts back exactly what was there, including "not set
    // at all".
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        // getenv's pointer can be invalidated by the setenv or unsetenv that follows, so the old
        // value is copied into saved_ first.
        if (const char* old = std::getenv(name))
            saved_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Objects of the same name nest in reverse declaration order: the fixture's notify_ outlives a
    // test's own, so the outer value comes back last.
    ~ScopedEnv()
    {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Copying is deleted because two copies would each restore the variable in their destructors.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // string literal.
    const char* name_;
    std::optional<std::string> saved_;
};

// A session bus of the test's own.
class SessionBus
{
public:
    // Starts dbus-daemon as a child on a unix socket inside its own sandbox folder, logging to
    // dbus.log, and waits up to 10s for the socket file to appear; --nofork keeps the daemon
    // itself as the child, so StopChild can end it.
    SessionBus()
    {
        const std::string path = folder_.Join("bus");
        // The same string serves as dbus-daemon's --address and as the value tests put in
        // DBUS_SESSION_BUS_ADDRESS.
        address_ = "unix:path=" + path;
        pid_ = test_support::SpawnLogged(
            {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
            folder_.Join("dbus.log"));
        struct stat st
        {
        };
        // The pid check runs first, so a failed spawn reports not ready at once instead of polling
        // for 10s; ready_ needs both a live child and the socket file.
        ready_ = pid_ > 0 && test_support::WaitFor([&] { return ::stat(path.c_str(), &st) == 0; }, 10s);
    }
    // Members are destroyed after this body runs, so the daemon is stopped before its sandbox
    // folder is removed.
    ~SessionBus() { test_support::StopChild(pid_); }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Callers must check Ready before handing Address to any client, since a not-ready bus has no
    // socket to connect to.
    [[nodiscard]] bool Ready() const { return ready_; }
    [[nodiscard]] const std::string& Address() const { return address_; }

private:
    // Declared first so it exists before the constructor body asks it for paths.
    Sandbox folder_;
    std::string address_;
    // Stays -1 if no child was spawned, and Ready then stays false.
    pid_t pid_ = -1;
    bool ready_ = false;
};

// One recorded Notify call; actions is the flat list as sent, key and label alternating, e.g.
// {"open-folder", label}.
struct NotifyCall
{
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
};

// Introspection data for the server; Notify's in-arguments are app name, replaces id, icon,
// summary, body, actions, hints and timeout, returning the notice id, and OnMethod's format string
// must keep this order.
constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Owns org.freedesktop.Notifications on the bus and records every Notify, on a thread of its own.
class NotificationListener
{
public:
    // The constructor returns only after Run has reported kOwned or kFailed, so Owned gives a
    // final answer right away; the bus must already be ready.
    NotificationListener(const std::string& address, bool with_actions) : with_actions_(with_actions)
    {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this, address] { Run(address); });
        std::unique_lock lock(lock_);
        // The predicate covers both spurious wakeups and a Started call that lands before this
        // wait begins.
        started_.wait(lock, [this] { return state_ != State::kStarting; });
    }
    // The loop runs on the listener's own thread, so it is quit from inside that loop: an idle
    // source attached to context_ runs the quit there; loop and context are unreferenced only
    // after join, because Run uses them until it returns.
    ~NotificationListener()
    {
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer loop) -> gboolean
            {
                // Runs on the listener thread; g_main_loop_run in Run then returns and teardown
                // begins.
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        // Attaching wakes the context; the context keeps its own reference, so dropping ours next
        // does not cancel the source.
        g_source_attach(source, context_);
        g_source_unref(source);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    NotificationListener(const NotificationListener&) = delete;
    NotificationListener& operator=(const NotificationListener&) = delete;

    [[nodiscard]] bool Owned()
    {
        std::scoped_lock lock(lock_);
        return state_ == State::kOwned;
    }
    // Returns a copy made under the lock, so the caller can inspect it while OnMethod keeps
    // appending on the other thread.
    [[nodiscard]] std::vector<NotifyCall> Calls()
    {
        std::scoped_lock lock(lock_);
        return calls_;
    }

    // What a notification server sends when the user clicks an action of notice `id`.
    void InvokeAction(guint32 id, const char* key)
    {
        // The connection is read under the lock because Run publishes it and clears it from the
        // listener thread.
        GDBusConnection* connection = nullptr;
        {
            std::scoped_lock lock(lock_);
            connection = connection_;
        }
        // A fatal assertion in a void helper returns from this helper only; the calling test
        // carries on, with the failure recorded.
        ASSERT_NE(connection, nullptr);
        // The signal has no destination, so it is broadcast to every listener of that path and
        // interface; the flush makes sure it has left before the test starts waiting for its
        // effect.
        ASSERT_TRUE(g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "ActionInvoked",
                                                  g_variant_new("(us)", id, key), nullptr));
        (void)g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }

private:
    // Run moves state_ from kStarting to kOwned or kFailed once; the constructor waits for that
    // change.
    enum class State
    {
        kStarting,
        kOwned,
        kFailed,
    };

    // The state is set under the lock and the waiter is notified after the lock is released, so it
    // can take the lock at once.
    void Started(State state)
    {
        {
            std::scoped_lock lock(lock_);
            state_ = state;
        }
        started_.notify_all();
    }

    // Called on the listener thread for each incoming method call; data is the this pointer given
    // at registration.
    static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto& self = *static_cast<NotificationListener*>(data);
        if (g_strcmp0(method, "GetCapabilities") == 0)
        {
            // The capability list always holds "body", and holds "actions" only when with_actions_
            // is set; the tests expect empty action lists from the engine without it.
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&caps, "s", "body");
            if (self.with_actions_)
                g_variant_builder_add(&caps, "s", "actions");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
        }
        if (g_strcmp0(method, "Notify") == 0)
        {
            NotifyCall call;
            const gchar* app = nullptr;
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            GVariantIter* actions = nullptr;
            // "&s" borrows the strings from parameters without copying, and the nullptr slots skip
            // replaces id, icon, hints and timeout; the actions iterator is owned here and freed
            // below.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, nullptr, nullptr, &summary, &body, &actions,
                          nullptr, nullptr);
            // The borrowed strings are copied into std::string while parameters is still alive.
            call.app_name = app;
            call.summary = summary;
            call.body = body;
            const gchar* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action))
                call.actions.emplace_back(action);
            g_variant_iter_free(actions);
            guint32 id = 0;
            {
                std::scoped_lock lock(self.lock_);
                self.calls_.push_back(std::move(call));
                // Ids are the 1-based count after the push: the first notice gets 1, the second 2;
                // AnActionOpensTheTasksOwnFolder relies on its only notice being 1.
                id = static_cast<guint32>(self.calls_.size());
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
            return;
        }
        if (g_strcmp0(method, "GetServerInformation") == 0)
        {
            // Fixed identity strings; the tests check none of them.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
            return;
        }
        // CloseNotification and any other method get an empty reply, so the caller is never left
        // without an answer.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Pushing context_ as thread default before connecting makes the connection dispatch its
    // callbacks into this thread's loop; the thread then connects, registers the object, claims
    // the name and runs until the destructor quits the loop.
    void Run(const std::string& address)
    {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
        guint registration = 0;
        bool owned = false;
        if (connection != nullptr && node != nullptr)
        {
            // Only the method handler is set; the interface has no properties to get or set.
            static const GDBusInterfaceVTable vtable = {&NotificationListener::OnMethod, nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                             node->interfaces[0], &vtable, this, nullptr, nullptr);
            // RequestName with flags 0, a 5000 ms timeout and a reply checked against type (u); a
            // null reply leaves owned false.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 0U), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr)
            {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1; // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
                g_variant_unref(reply);
            }
        }
        // The error text is dropped; any failure surfaces only as kFailed.
        g_clear_error(&error);
        {
            std::scoped_lock lock(lock_);
            // Published even when null, so InvokeAction sees null for a failed start.
            connection_ = connection;
        }
        // Ownership counts only with both the bus name and the object registration; either alone
        // gives kFailed.
        Started(owned && registration != 0 ? State::kOwned : State::kFailed);
        g_main_loop_run(loop_);
        if (registration != 0)
            g_dbus_connection_unregister_object(connection, registration);
        if (node != nullptr)
            g_dbus_node_info_unref(node);
        {
            std::scoped_lock lock(lock_);
            // Cleared under the lock before the connection is closed and released, so later
            // InvokeAction calls see null.
            connection_ = nullptr;
        }
        if (connection != nullptr)
        {
            (void)g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        // Matches the push at the start of Run, leaving the thread's default context as it was.
        g_main_context_pop_thread_default(context_);
    }

    const bool with_actions_;
    // Created by the constructor; after Run starts, only the listener thread iterates it.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable started_;
    State state_ = State::kStarting;        // guarded by lock_
    GDBusConnection* connection_ = nullptr; // guarded by lock_
    std::vector<NotifyCall> calls_;         // guarded by lock_
};

// Routes shared by every test: a 64 KiB entity, a 404 response and a 1000-byte entity.
class DesktopNoticeTest : public ::testing::Test
{
protected:
    DesktopNoticeTest()
    {
        // 64ULL * 1024 = 65536 bytes, the size NoBusOrNoServerChangesNothing reads back.
        server_.SetRoute("/good.bin", test_support::Route().WithEntity(test_support::Entity().Length(64ULL * 1024)));
        server_.SetRoute("/gone.bin", test_support::Route().Then(test_support::Response().Status(404)));
        server_.SetRoute("/later.bin", test_support::Route().WithEntity(test_support::Entity().Length(1000)));
    }

    // Waits until the engine has ended the task; its snapshot then.
    engine::TaskSnapshot WaitForEnd(EngineService& service, std::int32_t id)
    {
        // EXPECT rather than ASSERT, so a timeout still returns the last snapshot and the caller's
        // state assertion reports what it was.
        engine::TaskSnapshot task;
        EXPECT_TRUE(test_support::WaitFor(
            [&]
            {
                // GetTask is false for an unknown id; polling goes on until kDone or kError, or
                // until 30s have passed.
                return service.Engine()->GetTask(id, task) &&
                       (task.state == engine::TaskState::kDone || task.state == engine::TaskState::kError);
            },
            30s));
        return task;
    }

    // Counts exact summary matches only, so a repeated notice counts 2 and a differing file name
    // counts 0.
    static std::size_t CountSummary(const std::vector<NotifyCall>& calls, const std::string& summary)
    {
        std::size_t n = 0;
        for (const NotifyCall& call : calls)
            n += call.summary == summary ? 1 : 0;
        return n;
    }

    test_api::PrivateRuntimeDir runtime_; // no systemd user bus in it
    Sandbox downloads_;
    test_support::FaultServer server_;
    // Every test starts with this variable unset, and its outer value comes back afterwards.
    ScopedEnv notify_{"BRENNOWAY_NOTIFY", std::nullopt};
};

TEST_F(DesktopNoticeTest, AFinishedAndAFailedTaskEachGiveOneNotice)
{
    // Runs twice, with and without the actions capability; each pass builds its own bus, listener,
    // folder and engine, so counts restart at zero.
    for (const bool with_actions : {true, false})
    {
        SessionBus bus;
        ASSERT_TRUE(bus.Ready());
        NotificationListener listener(bus.Address(), with_actions);
        ASSERT_TRUE(listener.Owned());
        // Set before the service starts, so the engine's notifier reaches this bus and not the
        // desktop's.
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
        Sandbox folder;

        EngineService service("BrennowayNoticeTest");
        std::string why;
        // kApiFailed is accepted too: only the engine and its notices matter here.
        ASSERT_NE(service.Start(folder.Path(), why), EngineService::StartResult::kFailed) << why;
        const std::int32_t good = service.Engine()->AddTask(server_.Url("/good.bin"));
        const std::int32_t gone = service.Engine()->AddTask(server_.Url("/gone.bin"));
        ASSERT_EQ(WaitForEnd(service, good).state, engine::TaskState::kDone);
        const engine::TaskSnapshot failed = WaitForEnd(service, gone);
        ASSERT_EQ(failed.state, engine::TaskState::kError);
        // Picks errorDetail when present, else error, the text the failure notice's body is
        // expected to carry.
        const std::string cause = failed.errorDetail.empty() ? failed.error : failed.errorDetail;
        ASSERT_FALSE(cause.empty());

        const std::string done_summary = "下载完成：good.bin";
        const std::string failed_summary = "下载失败：gone.bin";
        // Both summaries are awaited together because the two notices can arrive in either order.
        ASSERT_TRUE(test_support::WaitFor(
            [&]
            {
                const auto calls = listener.Calls();
                return CountSummary(calls, done_summary) > 0 && CountSummary(calls, failed_summary) > 0;
            },
            20s));
        // A later notice proves the watcher went on past the first two without repeating them.
        const std::int32_t later = service.Engine()->AddTask(server_.Url("/later.bin"));
        ASSERT_EQ(WaitForEnd(service, later).state, engine::TaskState::kDone);
        ASSERT_TRUE(
            test_support::WaitFor([&] { return CountSummary(listener.Calls(), "下载完成：later.bin") > 0; }, 20s));
        service.Stop();

        const std::vector<NotifyCall> calls = listener.Calls();
        // Exactly three notices, one per task; a repeat of the first two would make it larger.
        EXPECT_EQ(calls.size(), 3U);
        for (const NotifyCall& call : calls)
        {
            EXPECT_EQ(call.app_name, "Brennoway");
            if (call.summary == done_summary)
            {
                // The body names the folder, not the file's full path.
                EXPECT_EQ(call.body, "已保存到 " + folder.Path());
                // Key and label pairs for the finished notice; without the capability the engine
                // sends no actions.
                const std::vector<std::string> expected =
                    with_actions ? std::vector<std::string>{"open-file", "打开文件", "open-folder", "打开目录"}
                                 : std::vector<std::string>{};
                EXPECT_EQ(call.actions, expected);
            }
            else if (call.summary == failed_summary)
            {
                EXPECT_EQ(call.body, cause);
                const std::vector<std::string> expected =
                    with_actions ? std::vector<std::string>{"open-folder", "打开目录"} : std::vector<std::string>{};
                EXPECT_EQ(call.actions, expected);
            }
        }
    }
}

// The window's goodbye while a download runs: the desktop is told how many tasks go on without it.
TEST_F(DesktopNoticeTest, AWindowClosedWhileATaskDownloadsSaysSo)
{
    // A 4 MiB entity (4 << 20 = 4194304 bytes) sent with Drip and with ranges ignored, so the task
    // is still downloading when the window's goodbye arrives.
    server_.SetRoute("/drip.bin",
                     test_support::Route()
                         .WithEntity(test_support::Entity().Length(4ULL << 20))
                         .Then(test_support::Response().Range(test_support::RangeMode::kIgnore).Drip(32ULL * 1024)));
    SessionBus bus;
    ASSERT_TRUE(bus.Ready());
    NotificationListener listener(bus.Address(), true);
    ASSERT_TRUE(listener.Owned());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    Sandbox folder;
    EngineService service("BrennowayNoticeTest");
    std::string why;
    // Must be kRunning here, because the test talks to the API socket.
    ASSERT_EQ(service.Start(folder.Path(), why), EngineService::StartResult::kRunning) << why;
    const std::int32_t id = service.Engine()->AddTask(server_.Url("/drip.bin"));
    engine::TaskSnapshot task;
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return service.Engine()->GetTask(id, task) && task.state == engine::TaskState::kDownloading; }, 20s));

    // The socket path comes from the same name given to the EngineService.
    auto socket_path = api::PipeNameFor("BrennowayNoticeTest");
    ASSERT_TRUE(socket_path);
    test_api::RawClient client;
    ASSERT_TRUE(client.Connect(socket_path.value()));
    ASSERT_TRUE(client.SendFrame(R"({"cmd":"windowClosed","window":7})"));
    const auto response = client.Response();
    ASSERT_TRUE(response);
    // One task keeps going, so the reply counts 1.
    EXPECT_NE(response->find(R"("continuing":1,)"), std::string::npos) << *response;
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return CountSummary(listener.Calls(), "窗口已关闭，1 个任务在后台继续下载") == 1; }, 20s));
    service.Stop();
}

// An action of a notice opens the task's own folder with the desktop's default handler (here one that
// records what it was given); an action of a notice the engine never sent opens nothing.
TEST_F(DesktopNoticeTest, AnActionOpensTheTasksOwnFolder)
{
    // A fake desktop: a handler for inode/directory whose Exec appends its argument (%u, as $1) to
    // opened.txt.
    Sandbox desktop;
    const std::string opened = desktop.Join("opened.txt");
    desktop.WriteFile("data/applications/bw-test-open.desktop",
                      "[Desktop Entry]\nType=Application\nName=Open Recorder\nNoDisplay=true\n"
                      "MimeType=inode/directory;\n"
                      "Exec=/bin/sh -c 'echo \"$1\" >> " +
                          opened + "' sh %u\n");
    // Makes that handler the default for directories.
    desktop.WriteFile("config/mimeapps.list", "[Default Applications]\ninode/directory=bw-test-open.desktop\n");
    ScopedEnv data_home("XDG_DATA_HOME", desktop.Join("data"));
    ScopedEnv config_home("XDG_CONFIG_HOME", desktop.Join("config"));
    // Points the system data folders at a path that does not exist, so only the fake handler can
    // be found.
    ScopedEnv data_dirs("XDG_DATA_DIRS", desktop.Join("none"));

    SessionBus bus;
    ASSERT_TRUE(bus.Ready());
    NotificationListener listener(bus.Address(), true);
    ASSERT_TRUE(listener.Owned());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    Sandbox folder;
    EngineService service("BrennowayNoticeTest");
    std::string why;
    ASSERT_NE(service.Start(folder.Path(), why), EngineService::StartResult::kFailed) << why;
    ASSERT_EQ(WaitForEnd(service, service.Engine()->AddTask(server_.Url("/good.bin"))).state, engine::TaskState::kDone);
    // Exactly one notice, so its id is 1.
    ASSERT_TRUE(test_support::WaitFor([&] { return listener.Calls().size() == 1; }, 20s));

    listener.InvokeAction(7, "open-folder"); // no such notice
    // Id 1 is the finished task's notice; its open-folder action should open the task's folder.
    listener.InvokeAction(1, "open-folder");
    // Waits for the file to exist, then allows up to 5s more for its full line, since the handler
    // may still be writing it.
    ASSERT_TRUE(test_support::WaitFor([&] { return Sandbox::Exists(opened); }, 20s));
    // GIO hands a local file to the handler as a path or as a file:// URI.
    const auto is_folder = [&]
    {
        const std::string text = Sandbox::ReadFile(opened);
        return text == folder.Path() + "\n" || text == "file://" + folder.Path() + "\n";
    };
    EXPECT_TRUE(test_support::WaitFor(is_folder, 5s)) << Sandbox::ReadFile(opened);
    service.Stop();
}

// No session bus at all, or a bus without a notification server: downloads finish and the engine
// stops as ever.
TEST_F(DesktopNoticeTest, NoBusOrNoServerChangesNothing)
{
    // First a socket path that does not exist, then a live bus with no notification server on it.
    SessionBus bus;
    ASSERT_TRUE(bus.Ready());
    for (const std::string& address : {std::string("unix:path=") + downloads_.Join("no-bus"), bus.Address()})
    {
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);
        Sandbox folder;
        EngineService service("BrennowayNoticeTest");
        std::string why;
        ASSERT_NE(service.Start(folder.Path(), why), EngineService::StartResult::kFailed) << why;
        const std::int32_t good = service.Engine()->AddTask(server_.Url("/good.bin"));
        const std::int32_t gone = service.Engine()->AddTask(server_.Url("/gone.bin"));
        EXPECT_EQ(WaitForEnd(service, good).state, engine::TaskState::kDone) << address;
        EXPECT_EQ(WaitForEnd(service, gone).state, engine::TaskState::kError) << address;
        service.Stop();
        // The whole 65536-byte file landed despite the missing notices.
        EXPECT_EQ(Sandbox::ReadFile(folder.Join("good.bin")).size(), 64U * 1024U);
    }
}

// The engine's language, as its locale names it: the notice's own words and the failure's cause (the
// engine's API text, Chinese) in it.
TEST_F(DesktopNoticeTest, NoticesSpeakTheEnginesLanguage)
{
    // LANGUAGE is unset so LANG alone picks the engine's language.
    ScopedEnv language("LANGUAGE", std::nullopt);
    ScopedEnv lang("LANG", "en_US.UTF-8");
    SessionBus bus;
    ASSERT_TRUE(bus.Ready());
    NotificationListener listener(bus.Address(), true);
    ASSERT_TRUE(listener.Owned());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    Sandbox folder;
    EngineService service("BrennowayNoticeTest");
    std::string why;
    ASSERT_NE(service.Start(folder.Path(), why), EngineService::StartResult::kFailed) << why;
    const std::int32_t good = service.Engine()->AddTask(server_.Url("/good.bin"));
    const std::int32_t gone = service.Engine()->AddTask(server_.Url("/gone.bin"));
    ASSERT_EQ(WaitForEnd(service, good).state, engine::TaskState::kDone);
    const engine::TaskSnapshot failed = WaitForEnd(service, gone);
    ASSERT_EQ(failed.state, engine::TaskState::kError);
    EXPECT_EQ(failed.error, "服务器返回 HTTP 404"); // the API keeps its language
    // At least two notices are awaited, then after Stop each summary must have arrived exactly
    // once.
    ASSERT_TRUE(test_support::WaitFor([&] { return listener.Calls().size() >= 2; }, 20s));
    service.Stop();
    const std::vector<NotifyCall> calls = listener.Calls();
    EXPECT_EQ(CountSummary(calls, "Download finished: good.bin"), 1U);
    EXPECT_EQ(CountSummary(calls, "Download failed: gone.bin"), 1U);
    for (const NotifyCall& call : calls)
    {
        if (call.summary == "Download finished: good.bin")
        {
            EXPECT_EQ(call.body, "Saved in " + folder.Path());
            EXPECT_EQ(call.actions, (std::vector<std::string>{"open-file", "Open file", "open-folder", "Open folder"}));
        }
        else
        {
            EXPECT_EQ(call.body, "The server answered HTTP 404");
            EXPECT_EQ(call.actions, (std::vector<std::string>{"open-folder", "Open folder"}));
        }
    }
}

TEST(DesktopNotifier, TextsInEitherLanguage)
{
    using common::i18n::Language;
    using engine_module::Notice;
    // Builds a Notice from its five fields so each table row fits on one line.
    const auto notice = [](Notice::Kind kind, std::string name, std::string path, std::string cause, std::int64_t count)
    {
        Notice n;
        n.kind = kind;
        n.name = std::move(name);
        n.path = std::move(path);
        n.cause = std::move(cause);
        n.count = count;
        return n;
    };
    const struct
    {
        Notice notice;
        Language language;
        const char* summary;
        const char* body;
    } cases[] = {
        {notice(Notice::Kind::kFinished, "a.bin", "/d/a.bin", "", 0), Language::kChinese, "下载完成：a.bin",
         "已保存到 /d"},
        {notice(Notice::Kind::kFinished, "a.bin", "/d/a.bin", "", 0), Language::kEnglish, "Download finished: a.bin",
         "Saved in /d"},
        {notice(Notice::Kind::kFailed, "b.bin", "/d/b.bin", "服务器返回 HTTP 404", 0), Language::kChinese,
         "下载失败：b.bin", "服务器返回 HTTP 404"},
        {notice(Notice::Kind::kFailed, "b.bin", "/d/b.bin", "服务器返回 HTTP 404", 0), Language::kEnglish,
         "Download failed: b.bin", "The server answered HTTP 404"},
        {notice(Notice::Kind::kFailed, "b.bin", "/d/b.bin", "连接中断：Recv failure", 0), Language::kEnglish,
         "Download failed: b.bin", "Connection lost: Recv failure"},
        {notice(Notice::Kind::kFailed, "c.bin", "", "", 0), Language::kEnglish, "Download failed: c.bin",
         "Unknown cause"},
        {notice(Notice::Kind::kWindowClosed, "", "", "", 2), Language::kChinese, "窗口已关闭，2 个任务在后台继续下载",
         ""},
        {notice(Notice::Kind::kWindowClosed, "", "", "", 2), Language::kEnglish,
         "Window closed; downloads continuing in the background: 2", ""},
    };
    for (const auto& c : cases)
    {
        const engine_module::NoticeTexts texts = engine_module::TextsOf(c.notice, c.language);
        EXPECT_EQ(texts.summary, c.summary);
        EXPECT_EQ(texts.body, c.body) << c.summary;
        // Every kind, in each language, gets the same open-folder label.
        EXPECT_EQ(texts.open_folder, c.language == Language::kChinese ? "打开目录" : "Open folder");
    }
}

TEST(DesktopNotifier, TurnedOffByTheEnvironment)
{
    // Each of these values turns notices off, "No" included, so Start gives null.
    for (const char* off : {"0", "off", "No", "false"})
    {
        ScopedEnv env("BRENNOWAY_NOTIFY", std::string(off));
        EXPECT_EQ(engine_module::DesktopNotifier::Start(), nullptr) << off;
    }
    ScopedEnv env("BRENNOWAY_NOTIFY", std::string("1"));
    // With "1" and no session bus address, Start still returns a notifier.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_NE(engine_module::DesktopNotifier::Start(), nullptr);
}

} // namespace
