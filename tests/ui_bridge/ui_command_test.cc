// The --ui entry against the process's real engine. The engine is one per process, so this binary
// builds one world for all its tests: a download folder holding one resume record (a paused task
// with known fields) and three tasks held in "probing" by a loopback listener that never answers,
// which fills every worker slot so that tasks the tests add stay queued. Replies are therefore known
// to the byte, and nothing ever leaves the machine (every URL names 127.0.0.1).
#include "common/base64.h"
#include "common/text.h"
#include "engine/engine.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "ui_bridge/ui_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace
{

using engine::TaskState;

constexpr std::size_t kRunnerCapacity = 262144;
constexpr const char* kNotUi = R"({"ok":false,"message":"仅支持 --ui 子命令；命令行请直接运行 brennoway --help"})";

struct Reply
{
    int status = -1;
    std::string text;
};

// The engine the entry starts on its first command, as the engine module's owner does; it lives
// for the whole binary.
engine::DownloadEngine* TheEngine()
{
    static std::mutex lock;
    static std::unique_ptr<engine::DownloadEngine>* engine = new std::unique_ptr<engine::DownloadEngine>();
    std::scoped_lock hold(lock);
    if (*engine == nullptr)
        *engine = engine::DownloadEngine::Start(platform::ResolveDownloadFolder());
    return engine->get();
}

Reply Ui(const char* text, std::size_t capacity = kRunnerCapacity)
{
    Reply reply;
    reply.status = ui_bridge::HandleUiCommand(text, reply.text, capacity, &TheEngine);
    return reply;
}

Reply Ui(const std::string& text)
{
    return Ui(text.c_str());
}

class UiWorld
{
public:
    static UiWorld& Get()
    {
        static UiWorld* world = new UiWorld();
        return *world;
    }
    static bool Exists() { return existed_; }

    [[nodiscard]] const std::string& Folder() const { return folder_; }
    [[nodiscard]] const std::string& OpenerLog() const { return opener_log_; }
    [[nodiscard]] const std::array<std::int32_t, 3>& Blockers() const { return blockers_; }
    // Each blocker its own link: the engine refuses a link a listed task still has.
    [[nodiscard]] std::string BlockerUrl(std::size_t n) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/hold" + std::to_string(n);
    }
    static engine::DownloadEngine& Engine() { return *TheEngine(); }

    // Back to the known table: the restored task paused, the three blockers probing, nothing else,
    // no speed limit.
    void Reset()
    {
        engine::DownloadEngine& eng = Engine();
        eng.SetSpeedLimit(0);
        // Paused first, so that a slot freed below cannot start it.
        eng.PauseTask(kRestoredId);
        bool blockers_probing = true;
        for (const engine::TaskSnapshot& task : eng.Snapshot())
        {
            const bool blocker = std::find(blockers_.begin(), blockers_.end(), task.id) != blockers_.end();
            if (blocker && task.state != TaskState::kProbing)
                blockers_probing = false;
            if (!blocker && task.id != kRestoredId)
                eng.RemoveTask(task.id);
        }
        if (!blockers_probing)
            StartBlockers();
    }

    void Shutdown()
    {
        // The listener goes first: its waiting connections are reset, so the blockers' probes end at
        // once instead of leaving Stop to wait them out, and no worker outlives the engine into exit.
        listener_.Reset();
        TheEngine()->Stop();
    }

    static constexpr std::int32_t kRestoredId = 1;

private:
    UiWorld()
    {
        existed_ = true;
        folder_ = sandbox_.Join("下载 😀");
        // The record of a paused download; the engine restores it as task 1.
        sandbox_.WriteFile("下载 😀/名\"q\".zip", std::string(1000, '\0'));
        sandbox_.WriteFile("下载 😀/名\"q\".zip.bnw", "BRENNOWAY/1\n"
                                                     "url=http://127.0.0.1:9/a.zip\n"
                                                     "etag=\n"
                                                     "lastModified=\n"
                                                     "size=1000\n"
                                                     "range=1\n"
                                                     "segments=2\n"
                                                     "seg.0=0-499,200\n"
                                                     "seg.1=500-999,133\n"
                                                     "done=333\n");
        ::setenv("BRENNOWAY_DOWNLOAD_DIR", folder_.c_str(), 1);

        // "opendir" must not open a real file manager; this opener only writes down its arguments.
        opener_log_ = sandbox_.Join("opener.log");
        const std::string opener = sandbox_.WriteFile(
            "bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + opener_log_ +
                                ".tmp'\nmv '" + opener_log_ + ".tmp' '" + opener_log_ + "'\n");
        ::chmod(opener.c_str(), 0755);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (sandbox_.Join("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);

        // Accepts connections in the kernel and never answers: a probe waits on it for its full time-out.
        listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener_ || ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.Get(), 64) != 0 ||
            ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(address.sin_port);

        // The first command of the process starts the engine.
        const Reply first = Ui("--ui state");
        EXPECT_EQ(first.status, 0) << first.text;
        StartBlockers();
    }

    void StartBlockers()
    {
        engine::DownloadEngine& eng = Engine();
        for (const std::int32_t id : blockers_)
        {
            if (id > 0)
                eng.RemoveTask(id);
        }
        for (std::size_t n = 0; n < blockers_.size(); ++n)
            blockers_[n] = eng.AddTask(BlockerUrl(n));
        const bool probing = test_support::WaitFor(
            [&]
            {
                int count = 0;
                for (const engine::TaskSnapshot& task : eng.Snapshot())
                    count += task.state == TaskState::kProbing ? 1 : 0;
                return count == 3;
            });
        ASSERT_TRUE(probing) << "the blockers never reached the probe";
    }

    static inline bool existed_ = false;
    test_support::Sandbox sandbox_;
    std::string folder_;
    std::string opener_log_;
    platform::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::array<std::int32_t, 3> blockers_{};
};

class ShutdownEnvironment : public testing::Environment
{
public:
    void TearDown() override
    {
        if (UiWorld::Exists())
            UiWorld::Get().Shutdown();
    }
};

[[maybe_unused]] testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new ShutdownEnvironment);

struct Counts
{
    int task_count = 4;
    int queued = 0;
    int active = 3;
    int paused = 1;
    int done = 0;
    int error = 0;
};

std::string StateJson(Counts c = {}, std::uint64_t limit = 0)
{
    return R"({"downloadDir":")" + UiWorld::Get().Folder() + R"(","speedLimit":)" + std::to_string(limit) +
           R"(,"taskCount":)" + std::to_string(c.task_count) + R"(,"queued":)" + std::to_string(c.queued) +
           R"(,"active":)" + std::to_string(c.active) + R"(,"paused":)" + std::to_string(c.paused) + R"(,"done":)" +
           std::to_string(c.done) + R"(,"error":)" + std::to_string(c.error) + "}";
}

std::string Ok(Counts c = {})
{
    return R"({"ok":true,"state":)" + StateJson(c) + "}";
}

std::string OkWith(const std::string& key, std::int64_t value, Counts c = {})
{
    return R"({"ok":true,")" + key + "\":" + std::to_string(value) + R"(,"state":)" + StateJson(c) + "}";
}

std::string Failure(const std::string& message)
{
    return R"({"ok":false,"message":")" + message + "\"}";
}

std::string RestoredJson()
{
    return R"({"id":1,"url":"http://127.0.0.1:9/a.zip","name":"名\"q\".zip","path":")" + UiWorld::Get().Folder() +
           R"(/名\"q\".zip","size":1000,"done":333,"percent":33,"speed":0,"segments":2,"range":true,"state":3,)"
           R"("stateName":"paused","error":"","errorDetail":"","statusText":""})";
}

std::string BlockerJson(int index)
{
    return R"({"id":)" + std::to_string(UiWorld::Get().Blockers()[static_cast<std::size_t>(index)]) + R"(,"url":")" +
           UiWorld::Get().BlockerUrl(static_cast<std::size_t>(index)) +
           R"(","name":"","path":"","size":0,"done":0,"percent":0,"speed":0,"segments":0,"range":false,)"
           R"("state":1,"stateName":"probing","error":"","errorDetail":"","statusText":""})";
}

std::string PollJson(const std::vector<std::string>& objects, int offset, bool more)
{
    std::string joined;
    for (const std::string& object : objects)
        joined += (joined.empty() ? "" : ",") + object;
    return R"({"ok":true,"state":)" + StateJson() + R"(,"tasks":[)" + joined + R"(],"count":4,"offset":)" +
           std::to_string(offset) + R"(,"shown":)" + std::to_string(objects.size()) + R"(,"more":)" +
           (more ? "true" : "false") + R"(,"change":)" + std::to_string(UiWorld::Engine().ChangeNumber()) + "}";
}

// The id the engine will give the next task (ids are never reused).
std::int32_t NextId()
{
    const std::int32_t id = UiWorld::Engine().AddTask("http://127.0.0.1:9/next");
    UiWorld::Engine().RemoveTask(id);
    return id + 1;
}

class UiCommandTest : public testing::Test
{
protected:
    void SetUp() override { UiWorld::Get().Reset(); }
};

TEST_F(UiCommandTest, RepliesThatLeaveTheTableAlone)
{
    const struct
    {
        const char* command;
        int status;
        std::string reply;
    } cases[] = {
        {"", 2, kNotUi},
        {"   ", 2, kNotUi},
        {"--ui", 2, kNotUi},
        {"poll", 2, kNotUi},
        {"--gui poll", 2, kNotUi},
        {"--ui frobnicate", 2, Failure("未知子命令")},
        {"--ui pollx", 2, Failure("未知子命令")},
        {"--ui state", 0, Ok()},
        {"--UI STATE", 0, Ok()},
        {"--ui state --ignored options", 0, Ok()},
        {"--ui add", 1, Failure("URL 为空")},
        {"--ui add --url", 1, Failure("URL 为空")},
        {"--ui add --max 3 --url \"\"", 1, Failure("URL 为空")},
        {"--ui add --url ftp://127.0.0.1/x", 1, Failure("只支持 http:// 或 https:// 直链")},
        {"--ui add --url http://", 1, Failure("只支持 http:// 或 https:// 直链")},
        // A link that would write a line of its own into its resume record.
        {"--ui add --url \"http://127.0.0.1:9/a\nurl=http://127.0.0.1:9/b\"", 1,
         Failure("链接含有控制字符（换行、回车、NUL 等），已拒绝")},
        {"--ui add --url \"http://127.0.0.1:9/a\x01\"", 1, Failure("链接含有控制字符（换行、回车、NUL 等），已拒绝")},
        // "http://127.0.0.1:9/a" CR "url=http://127.0.0.1:9/b" LF "http://127.0.0.1:9/c" NUL "d"
        {"--ui addurls --text64 "
         "aHR0cDovLzEyNy4wLjAuMTo5L2ENdXJsPWh0dHA6Ly8xMjcuMC4wLjE6OS9iCmh0dHA6Ly8xMjcuMC4wLjE6OS9jAGQ=",
         1, Failure("没有识别到 HTTP/HTTPS 直链")},
        {"--ui addurls --text64 !!!!", 1, Failure("文本 Base64 解码失败")},
        {"--ui addurls --text64 aGVsbG8=aGk=", 1, Failure("文本 Base64 解码失败")},
        {"--ui addurls --text64 5Lit5paH", 1, Failure("没有识别到 HTTP/HTTPS 直链")}, // "中文"
        {"--ui addurls", 1, Failure("没有识别到 HTTP/HTTPS 直链")},
        {"--ui pause", 1, Failure("缺少有效的任务号")},
        {"--ui pause --id 0", 1, Failure("缺少有效的任务号")},
        {"--ui resume --id -3", 1, Failure("缺少有效的任务号")},
        {"--ui remove --id abc", 1, Failure("缺少有效的任务号")},
        {"--ui remove --id", 1, Failure("缺少有效的任务号")},
        {"--ui remove --id 99999", 0, OkWith("id", 99999)}, // names no task: still a success
        {"--ui resume --id 12abc", 0, OkWith("id", 12)},
        {"--ui pause --id 2147483647", 0, OkWith("id", 2147483647)},
        {"--ui cleardone", 0, OkWith("removed", 0)},
        {"--ui opendir", 0, Ok()},
    };
    for (const auto& c : cases)
    {
        const Reply reply = Ui(c.command);
        EXPECT_EQ(reply.status, c.status) << c.command;
        EXPECT_EQ(reply.text, c.reply) << c.command;
    }
}

TEST_F(UiCommandTest, NullTextAndZeroCapacity)
{
    EXPECT_EQ(Ui(nullptr).status, 2);
    EXPECT_EQ(Ui(nullptr).text, kNotUi);

    std::string out = "stale";
    EXPECT_EQ(ui_bridge::HandleUiCommand("--ui state", out, 0, &TheEngine), 2);
    EXPECT_EQ(out, "");
}

TEST_F(UiCommandTest, PollAndListPage)
{
    const std::string all = PollJson({RestoredJson(), BlockerJson(0), BlockerJson(1), BlockerJson(2)}, 0, false);
    const struct
    {
        const char* command;
        std::string reply;
    } cases[] = {
        {"--ui poll", all},
        {"--ui list", all},
        {"--ui POLL --offset -5 --max 0", all},
        {"--ui poll --max notanumber", all},
        {"--ui poll --max 99999", all},
        {"--ui poll --offset 1 --max 2", PollJson({BlockerJson(0), BlockerJson(1)}, 1, true)},
        {"--ui list --offset 3", PollJson({BlockerJson(2)}, 3, false)},
        {"--ui list --offset 4", PollJson({}, 4, false)},
        {"--ui list --offset 2147483647", PollJson({}, 2147483647, false)},
    };
    for (const auto& c : cases)
    {
        const Reply reply = Ui(c.command);
        EXPECT_EQ(reply.status, 0) << c.command;
        EXPECT_EQ(reply.text, c.reply) << c.command;
    }
}

TEST_F(UiCommandTest, WaitChangeAnswersOnAChangeOrAtItsDeadline)
{
    const std::uint64_t now = UiWorld::Engine().ChangeNumber();
    const std::string after = " --after " + std::to_string(now);
    EXPECT_EQ(Ui("--ui waitchange" + after + " --timeout 50").text,
              R"({"ok":true,"change":)" + std::to_string(now) + "}");
    EXPECT_EQ(Ui("--ui waitchange --after " + std::to_string(now - 1) + " --timeout 60000").text,
              R"({"ok":true,"change":)" + std::to_string(now) + "}");
    std::thread adder([] { UiWorld::Engine().RemoveTask(UiWorld::Engine().AddTask("http://127.0.0.1:9/wake")); });
    const Reply woke = Ui("--ui waitchange" + after + " --timeout 60000");
    adder.join();
    EXPECT_EQ(woke.status, 0);
    EXPECT_NE(woke.text, R"({"ok":true,"change":)" + std::to_string(now) + "}") << woke.text;

    // What a front end reads to park the wait elsewhere.
    std::uint64_t read_after = 0;
    std::uint32_t read_ms = 0;
    ASSERT_TRUE(ui_bridge::ReadWaitChange("--ui WaitChange --after 42 --timeout 999999", read_after, read_ms));
    EXPECT_EQ(read_after, 42U);
    EXPECT_EQ(read_ms, 60000U);
    EXPECT_FALSE(ui_bridge::ReadWaitChange("--ui poll --after 42", read_after, read_ms));
}

TEST_F(UiCommandTest, AddPassesTheUrlToTheEngine)
{
    const std::int32_t id = NextId();
    const Reply reply = Ui(R"(--ui ADD --url " HTTP://127.0.0.1:9/Some File.zip ")");
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.text, OkWith("id", id, {.task_count = 5, .queued = 1}));
    engine::TaskSnapshot task;
    ASSERT_TRUE(UiWorld::Engine().GetTask(id, task));
    EXPECT_EQ(task.url, "HTTP://127.0.0.1:9/Some File.zip");
    EXPECT_EQ(task.state, TaskState::kQueued);
}

TEST_F(UiCommandTest, AddUrlsAddsEveryDirectLink)
{
    // A link in capitals with blanks around it and a CR, an ftp link (ignored), and the bare scheme
    // prefix (handed to the engine, which rejects it): one task added.
    const std::string text = "  HTTPS://127.0.0.1:9/A.ZIP \r\nftp://127.0.0.1/x\nhttp://";
    const std::int32_t id = NextId();
    const Reply reply = Ui("--ui addurls --text64 " + common::EncodeBase64(text));
    EXPECT_EQ(reply.status, 0);
    // The answer names each refused line, its link and why, and says it in one message.
    EXPECT_EQ(reply.text,
              R"({"ok":true,"added":1,"refused":[{"line":2,"url":"ftp://127.0.0.1/x","code":"invalid_url"},)"
              R"({"line":3,"url":"http://","code":"invalid_url"}],)"
              R"("message":"已加入 1 个任务；2 行不是 http/https 链接：ftp://127.0.0.1/x …","state":)" +
                  StateJson({.task_count = 5, .queued = 1}) + "}");
    engine::TaskSnapshot task;
    ASSERT_TRUE(UiWorld::Engine().GetTask(id, task));
    EXPECT_EQ(task.url, "HTTPS://127.0.0.1:9/A.ZIP");
    EXPECT_FALSE(UiWorld::Engine().GetTask(id + 1, task));

    // Base64 spread over lines, without padding, and links separated by CR LF.
    const std::string many = "http://127.0.0.1:9/1\r\nhttps://127.0.0.1:9/2\r\n\r\nhttp://127.0.0.1:9/3";
    std::string encoded = common::EncodeBase64(many);
    while (!encoded.empty() && encoded.back() == '=')
        encoded.pop_back();
    encoded.insert(8, "\n");
    const Reply more = Ui("--ui addurls --text64 \"" + encoded + " \"");
    EXPECT_EQ(more.status, 0);
    EXPECT_EQ(more.text, OkWith("added", 3, {.task_count = 8, .queued = 4}));

    // A link repeated in one paste is added once, as through the API.
    const Reply repeated =
        Ui("--ui addurls --text64 " + common::EncodeBase64("http://127.0.0.1:9/r\nhttp://127.0.0.1:9/r \n"));
    EXPECT_EQ(repeated.status, 0);
    EXPECT_EQ(repeated.text,
              R"({"ok":true,"added":1,"refused":[{"line":2,"url":"http://127.0.0.1:9/r","code":"duplicate_url"}],)"
              R"("message":"已加入 1 个任务；1 行与前面的行重复：http://127.0.0.1:9/r","state":)" +
                  StateJson({.task_count = 9, .queued = 5}) + "}");

    // A link a listed task still has is refused with that task's id; nothing added is a failure
    // that names it.
    const Reply again = Ui("--ui addurls --text64 " + common::EncodeBase64("http://127.0.0.1:9/r"));
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.text, Failure("1 行已在列表中，未完成：http://127.0.0.1:9/r"));
}

TEST_F(UiCommandTest, PauseResumeAndRemoveOneTask)
{
    EXPECT_EQ(Ui("--ui resume --id 1").text, OkWith("id", 1, {.queued = 1, .paused = 0}));
    EXPECT_EQ(Ui("--ui pause --ID 1").text, OkWith("id", 1));

    const std::int32_t id = UiWorld::Engine().AddTask("http://127.0.0.1:9/r");
    EXPECT_EQ(Ui("--ui pause --id " + std::to_string(id)).text, OkWith("id", id, {.task_count = 5, .paused = 2}));
    EXPECT_EQ(Ui("--ui remove --id " + std::to_string(id) + "xyz").text, OkWith("id", id));
    engine::TaskSnapshot task;
    EXPECT_FALSE(UiWorld::Engine().GetTask(id, task));
}

TEST_F(UiCommandTest, PauseAllAndResumeAll)
{
    EXPECT_EQ(Ui("--ui pauseall").text, Ok({.queued = 0, .active = 0, .paused = 4}));
    EXPECT_EQ(Ui("--ui RESUMEALL").text, Ok({.queued = 4, .active = 0, .paused = 0}));
}

TEST_F(UiCommandTest, LimitSetsTheRate)
{
    const struct
    {
        const char* command;
        std::uint64_t limit;
    } cases[] = {
        {"--ui limit --bytes 2097152", 2097152},
        {"--ui limit --bytes 99999999999", 2147483647}, // the largest 32-bit rate
        {"--ui limit --bytes 12kb", 12},
        {"--ui limit --bytes -5", 0}, // negative: unlimited
        {"--ui limit --bytes 100", 100},
        {"--ui limit", 0},
    };
    for (const auto& c : cases)
    {
        const Reply reply = Ui(c.command);
        EXPECT_EQ(reply.status, 0) << c.command;
        EXPECT_EQ(reply.text, R"({"ok":true,"state":)" + StateJson({}, c.limit) + "}") << c.command;
        EXPECT_EQ(UiWorld::Engine().GetSpeedLimit(), c.limit) << c.command;
    }
}

TEST_F(UiCommandTest, OpenDirHandsTheFolderToTheDesktopAsOneArgument)
{
    std::remove(UiWorld::Get().OpenerLog().c_str());
    EXPECT_EQ(Ui("--ui opendir").text, Ok());
    const bool opened = test_support::WaitFor([] { return test_support::Sandbox::Exists(UiWorld::Get().OpenerLog()); });
    ASSERT_TRUE(opened);
    EXPECT_EQ(test_support::Sandbox::ReadFile(UiWorld::Get().OpenerLog()), UiWorld::Get().Folder() + "\n");

    // With no program to open folders, the page hears so.
    const char* was = std::getenv("PATH");
    const std::string path = was != nullptr ? was : "/usr/bin:/bin";
    ::setenv("PATH", "/nonexistent", 1);
    const Reply none = Ui("--ui opendir");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.text, Failure("没有可以打开文件夹的程序"));
}

TEST_F(UiCommandTest, ReplyIsCutAtTheCapacityNeverInsideACharacter)
{
    // The folder name holds CJK characters (one unit, three bytes) and an emoji (two units, four bytes).
    const std::string full = Ui("--ui state").text;
    const std::u16string full16 = common::Utf8ToUtf16(full);
    ASSERT_NE(full.find("😀"), std::string::npos);
    for (std::size_t capacity = 1; capacity <= full16.size() + 2; ++capacity)
    {
        std::size_t units = std::min(capacity - 1, full16.size());
        // A cut that would split a surrogate pair drops its first half too.
        if (units > 0 && units < full16.size() && full16[units - 1] >= 0xD800 && full16[units - 1] <= 0xDBFF)
            --units;
        const Reply reply = Ui("--ui state", capacity);
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.text, common::Utf16ToUtf8(full16.substr(0, units))) << "capacity " << capacity;
    }
    // Failure replies are cut the same way, and keep their status.
    const Reply cut = Ui("--ui nothing", 8);
    EXPECT_EQ(cut.status, 2);
    EXPECT_EQ(cut.text, R"({"ok":f)");
    EXPECT_EQ(Ui("--ui nothing", 25).text, R"({"ok":false,"message":"未)");
}

TEST_F(UiCommandTest, PollsRunBesideControlCommands)
{
    // The page polls on its own threads while control commands run; every reply stays whole.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> pollers;
    pollers.reserve(4);
    for (int i = 0; i < 4; ++i)
    {
        pollers.emplace_back(
            [&]
            {
                while (!stop.load())
                {
                    const Reply reply = Ui("--ui poll --max 50");
                    if (reply.status != 0 || reply.text.rfind(R"({"ok":true,"state":{"downloadDir":)", 0) != 0 ||
                        reply.text.back() != '}')
                        ++bad;
                }
            });
    }
    for (int round = 0; round < 40; ++round)
    {
        // New links each round: the engine refuses the links of the tasks still listed.
        std::string links = "http://127.0.0.1:9/c1-";
        links += std::to_string(round);
        links += "\nhttp://127.0.0.1:9/c2-";
        links += std::to_string(round);
        const Reply added = Ui("--ui addurls --text64 " + common::EncodeBase64(links));
        EXPECT_EQ(added.status, 0);
        EXPECT_EQ(Ui("--ui limit --bytes " + std::to_string(round)).status, 0);
        EXPECT_EQ(Ui("--ui cleardone").status, 0);
    }
    stop = true;
    for (std::thread& poller : pollers)
        poller.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(static_cast<int>(UiWorld::Engine().Snapshot().size()), 4 + 80);
}

} // namespace

// The engine's settings through the page: every member is checked before any is applied, so a
// refused change leaves all of them as they were.
TEST_F(UiCommandTest, ConfigReadsAndChangesTheEngineSettings)
{
    engine::DownloadEngine& eng = UiWorld::Engine();
    const std::string folder = eng.DownloadFolder();
    const std::string other = folder + "/elsewhere";
    const auto config = [&folder](std::uint64_t limit, int max, const std::string& dir, bool notify)
    {
        return R"({"ok":true,"speedLimit":)" + std::to_string(limit) + R"(,"maxActive":)" + std::to_string(max) +
               R"(,"downloadDir":")" + dir + R"(","downloadDirInUse":")" + folder + R"(","notify":)" +
               (notify ? "true" : "false") + "}";
    };
    const struct
    {
        std::string command;
        int status;
        std::string reply;
    } cases[] = {
        {"--ui config", 0, config(0, 3, "", true)},
        {"--ui config --set --limit 2048 --max 2 --notify off", 0, config(2048, 2, "", false)},
        {"--ui config --set --dir64 " + common::EncodeBase64(other), 0, config(2048, 2, other, false)},
        {"--ui config --set --max 11 --limit 1", 1, Failure("同时下载数必须是 1 到 10")},
        {"--ui config --set --max 0", 1, Failure("同时下载数必须是 1 到 10")},
        {"--ui config --set --limit -1", 1, Failure("限速必须是不小于 0 的整数（字节/秒）")},
        {"--ui config --set --limit 12kb --max 3", 1, Failure("限速必须是不小于 0 的整数（字节/秒）")},
        {"--ui config --set --notify maybe --max 3", 1, Failure("通知开关只能是 on 或 off")},
        {"--ui config --set --dir64 !!!", 1, Failure("文本 Base64 解码失败")},
        {"--ui config --set --dir64 " + common::EncodeBase64("relative/folder") + " --max 3", 1,
         Failure("无法使用该下载目录：downloadDir must be an absolute path")},
        {"--ui config --set", 1, Failure("没有要修改的设置")},
        {"--ui config", 0, config(2048, 2, other, false)},
        {"--ui config --set --limit 0 --max 3 --notify ON --dir64 \"\"", 0, config(0, 3, "", true)},
    };
    for (const auto& c : cases)
    {
        const Reply reply = Ui(c.command);
        EXPECT_EQ(reply.status, c.status) << c.command;
        EXPECT_EQ(reply.text, c.reply) << c.command;
    }
    // The limit set here is the engine's own, as the toolbar's "limit" sets it.
    EXPECT_EQ(Ui("--ui config --set --limit 4096").status, 0);
    EXPECT_EQ(eng.GetSpeedLimit(), 4096U);
    EXPECT_EQ(eng.Settings().speedLimit, 4096U);
}
