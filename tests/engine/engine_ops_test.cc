// The task table's operations on an engine without a launcher, so tasks stay where a test puts them.
#include "engine/engine.h"
#include "engine/engine_state.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace engine_test
{
namespace
{

using engine::EngineFactory;
using engine::EngineOptions;
using test_support::Sandbox;

// Fixture for the table tests: each test gets its own sandbox folder and an engine over it,
// created without a launcher, so a queued task is never claimed and moved on by a worker while the
// test inspects it.
class EngineOpsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EngineOptions options;
        // With a launcher running, tasks the tests put into the table as queued could be picked up
        // and change state between steps.
        options.start_launcher = false;
        // A null engine makes the ASSERT below fail SetUp, and gtest then skips the test body.
        engine_ = EngineFactory::Create(sandbox_.Path(), options);
        ASSERT_NE(engine_, nullptr);
    }

    // Declared before engine_, so it is destroyed after it: the engine is gone before the sandbox
    // folder goes away.
    Sandbox sandbox_;
    std::unique_ptr<DownloadEngine> engine_;
};

// One row of the add table: the text handed to AddTask and the URL the task is expected to keep.
struct AddCase
{
    const char* input;
    const char* stored; // null: rejected
};

TEST_F(EngineOpsTest, AddTaskTrimsAndChecksTheScheme)
{
    const AddCase cases[] = {
        {"http://a", "http://a"},
        {"HTTPS://Example.COM/File.BIN", "HTTPS://Example.COM/File.BIN"},
        {"hTTp://x/y", "hTTp://x/y"},
        {" \t\r\nhttp://x/y?q=1 \r\n\t", "http://x/y?q=1"},
        {"https://", "https://"}, // eight characters pass here; the probe rejects the empty host
        {"http://", nullptr},
        {"  http://  ", nullptr},
        {"", nullptr},
        {" \t\r\n", nullptr},
        {"ftp://example.com/file", nullptr},
        {"http:/example.com/file", nullptr},
        {"example.com/http://x", nullptr},
        {"file:///etc/passwd", nullptr},
    };
    for (const AddCase& c : cases)
    {
        SCOPED_TRACE(c.input);
        const std::int32_t id = engine_->AddTask(c.input);
        if (c.stored == nullptr)
        {
            EXPECT_EQ(id, 0);
            continue;
        }
        // ASSERT inside the loop ends the whole test at the first accepted row that got no id.
        ASSERT_GT(id, 0);
        TaskSnapshot snap;
        ASSERT_TRUE(engine_->GetTask(id, snap));
        EXPECT_EQ(snap.url, c.stored);
        EXPECT_EQ(snap.state, TaskState::kQueued);
        // A task fresh from AddTask has no path, name or size yet; those come later.
        EXPECT_EQ(snap.path, "");
        EXPECT_EQ(snap.name, "");
        EXPECT_EQ(snap.size, 0u);
        // A new task starts with both its pause and stop signals clear.
        WithTask(*engine_, id,
                 [](DownloadTask& task)
                 {
                     EXPECT_FALSE(task.pause_event.IsSet());
                     EXPECT_FALSE(task.stop_event.IsSet());
                 });
    }
    // Five rows are accepted above, so five tasks are listed.
    EXPECT_EQ(engine_->Snapshot().size(), 5u);
}

// The one rule both front ends add by: line by line, blank lines skipped, ill-formed UTF-8 replaced
// before anything is compared, a repeat refused in favour of its first line.
TEST_F(EngineOpsTest, AddTasksAddsEachLinkOnceAndSaysWhyTheOthersWereRefused)
{
    const std::string text = "http://127.0.0.1/a\r\n\n  ftp://127.0.0.1/b  \nhttp://127.0.0.1/\xFF\n"
                             "http://127.0.0.1/a\nhttp://127.0.0.1/\xEF\xBF\xBD\nhttps://127.0.0.1/c";
    const engine::AddedLinks links = engine_->AddTasks(text);
    ASSERT_EQ(links.ids.size(), 3u);
    std::vector<std::string> urls;
    for (const std::int32_t id : links.ids)
    {
        TaskSnapshot snap;
        ASSERT_TRUE(engine_->GetTask(id, snap));
        urls.push_back(snap.url);
    }
    EXPECT_EQ(urls,
              (std::vector<std::string>{"http://127.0.0.1/a", "http://127.0.0.1/\xEF\xBF\xBD", "https://127.0.0.1/c"}));
    struct Refused
    {
        std::size_t line;
        std::string url;
        engine::AddRefusal reason;
    };
    // Line numbers count from 1 and include the blank line, and the refused URL is reported
    // trimmed.
    const Refused expected[] = {
        {3, "ftp://127.0.0.1/b", engine::AddRefusal::kInvalidUrl},
        {5, "http://127.0.0.1/a", engine::AddRefusal::kDuplicateUrl},
        {6, "http://127.0.0.1/\xEF\xBF\xBD", engine::AddRefusal::kDuplicateUrl},
    };
    ASSERT_EQ(links.refused.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
    {
        EXPECT_EQ(links.refused[i].line, expected[i].line) << i;
        EXPECT_EQ(links.refused[i].url, expected[i].url) << i;
        EXPECT_EQ(links.refused[i].reason, expected[i].reason) << i;
    }
    // A text of blank lines adds nothing.
    EXPECT_TRUE(engine_->AddTasks("\n \n").ids.empty());
}

// A link is one line of its resume record: a control character anywhere in it would let the link
// write lines of its own into the record (a second "url=" that a restart would fetch instead).
TEST_F(EngineOpsTest, AddRefusesLinksWithControlCharacters)
{
    using namespace std::string_view_literals;
    struct Case
    {
        std::string_view input;
        engine::LinkCheck want;
    };
    // string_view literals keep embedded NUL bytes that a plain char pointer would cut off;
    // "\xc2\x85" and "b" are split because "\x85b" would read as one hex escape.
    const Case cases[] = {
        {"http://h/A/report\nurl=http://h/B/other.bin"sv, engine::LinkCheck::kControlCharacter},
        {"http://h/A/report\r\nurl=http://h/B/other.bin"sv, engine::LinkCheck::kControlCharacter},
        {"http://h/a\rb"sv, engine::LinkCheck::kControlCharacter},
        {"http://h/a\0b"sv, engine::LinkCheck::kControlCharacter},
        {"http://h/a\0"sv, engine::LinkCheck::kControlCharacter}, // a NUL at the end is not a blank
        {"http://h/a\tb"sv, engine::LinkCheck::kControlCharacter},
        {"http://h/a\x1b[2Jb"sv, engine::LinkCheck::kControlCharacter},
        {"http://h/a\x7f"sv, engine::LinkCheck::kControlCharacter},
        {"http://h/a\xc2\x85"
         "b"sv,
         engine::LinkCheck::kControlCharacter}, // U+0085, next line
        {"http://h/a\xc2\x9f"sv, engine::LinkCheck::kControlCharacter},
        {"ftp://h/a\nb"sv, engine::LinkCheck::kNotHttp},
        {" http://h/a b \r\n"sv, engine::LinkCheck::kAccepted},
        {"http://h/\xc2\xa0\xe4\xb8\xad"sv, engine::LinkCheck::kAccepted}, // U+00A0 and 中 are no controls
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(engine::CheckLink(c.input), c.want);
        const std::int32_t id = engine_->AddTask(c.input);
        // AddTask follows the same verdict as CheckLink: an id only for accepted links.
        EXPECT_EQ(id > 0, c.want == engine::LinkCheck::kAccepted);
    }
    // Two rows are accepted, so two tasks are listed.
    EXPECT_EQ(engine_->Snapshot().size(), 2u);
}

// Traced: ids 1 to 5 go to f1..f5; after removing 5 the next add gets 6, not 5; a refused add
// ("nope") uses up no id, so f8 gets 8.
TEST_F(EngineOpsTest, IdsAreConsecutiveAndNeverReused)
{
    const auto link = [](int n) { return "http://127.0.0.1/f" + std::to_string(n); };
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(engine_->AddTask(link(i)), i);
    // The task is not running, so removal takes it out of the table at once.
    engine_->RemoveTask(5);
    EXPECT_FALSE(InTable(*engine_, 5));
    EXPECT_EQ(engine_->AddTask(link(6)), 6);
    engine_->RemoveTask(1);
    EXPECT_EQ(engine_->AddTask(link(7)), 7);
    EXPECT_EQ(engine_->AddTask("nope"), 0);
    EXPECT_EQ(engine_->AddTask(link(8)), 8);

    std::vector<std::int32_t> order;
    for (const TaskSnapshot& snap : engine_->Snapshot())
        order.push_back(snap.id);
    // Snapshot lists tasks in the order they were added, without the removed ids 1 and 5.
    EXPECT_EQ(order, (std::vector<std::int32_t>{2, 3, 4, 6, 7, 8}));
}

// signalled: whether the pause signal is set afterwards; record_written: whether the task's ".bnw"
// record exists.
struct PauseCase
{
    TaskState from;
    TaskState to;
    bool signalled;
    bool record_written;
};

// Only queued, probing and downloading tasks become paused, and only the two that a worker may be
// running get the signal; paused and failed tasks keep their state but still get a record written;
// done and canceled ones get neither.
TEST_F(EngineOpsTest, PauseTaskByState)
{
    const PauseCase cases[] = {
        {TaskState::kQueued, TaskState::kPaused, false, true},
        {TaskState::kProbing, TaskState::kPaused, true, true},
        {TaskState::kDownloading, TaskState::kPaused, true, true},
        {TaskState::kPaused, TaskState::kPaused, false, true},
        {TaskState::kError, TaskState::kError, false, true},
        {TaskState::kDone, TaskState::kDone, false, false},
        {TaskState::kCanceled, TaskState::kCanceled, false, false},
    };
    int n = 0;
    for (const PauseCase& c : cases)
    {
        SCOPED_TRACE(engine::TaskStateName(static_cast<int>(c.from)));
        // A distinct file per row, so one row's record cannot be mistaken for another's.
        const std::string name = "pause" + std::to_string(n++) + ".bin";
        const std::int32_t id = AddProbedTask(*engine_, sandbox_, name, c.from);
        engine_->PauseTask(id);
        EXPECT_EQ(StateOf(*engine_, id), c.to);
        WithTask(*engine_, id, [&](DownloadTask& task) { EXPECT_EQ(task.pause_event.IsSet(), c.signalled); });
        // The record lives next to the target, at its path plus ".bnw".
        EXPECT_EQ(Sandbox::Exists(sandbox_.Join(name + ".bnw")), c.record_written);
    }
    // Without a path there is nothing to write.
    const std::int32_t bare = engine_->AddTask("http://127.0.0.1/bare");
    engine_->PauseTask(bare);
    EXPECT_EQ(StateOf(*engine_, bare), TaskState::kPaused);
    // An unknown id changes nothing and does not fail.
    engine_->PauseTask(12345); // unknown ids are ignored
}

struct ResumeCase
{
    TaskState from;
    TaskState to;
};

// Only paused and failed tasks go back to the queue, and only they lose their error text, segment
// failure flag and both signals; every other state keeps all of them as set here.
TEST_F(EngineOpsTest, ResumeTaskByState)
{
    const ResumeCase cases[] = {
        {TaskState::kPaused, TaskState::kQueued},           {TaskState::kError, TaskState::kQueued},
        {TaskState::kQueued, TaskState::kQueued},           {TaskState::kProbing, TaskState::kProbing},
        {TaskState::kDownloading, TaskState::kDownloading}, {TaskState::kDone, TaskState::kDone},
        {TaskState::kCanceled, TaskState::kCanceled},
    };
    for (const ResumeCase& c : cases)
    {
        SCOPED_TRACE(engine::TaskStateName(static_cast<int>(c.from)));
        // A different link per row, since a link an unfinished listed task holds is refused.
        const std::int32_t id = engine_->AddTask("http://127.0.0.1/r" + std::to_string(static_cast<int>(c.from)));
        WithTask(*engine_, id,
                 [&](DownloadTask& task)
                 {
                     // The state goes through the table so its counts stay right, then leftovers
                     // of an earlier run are set for ResumeTask to clear.
                     engine_->state().table.SetStateLocked(task, c.from);
                     task.error = "earlier failure";
                     task.segment_failed = true;
                     task.pause_event.Set();
                     task.stop_event.Set();
                 });
        engine_->ResumeTask(id);
        WithTask(*engine_, id,
                 [&](DownloadTask& task)
                 {
                     EXPECT_EQ(task.state, c.to);
                     const bool resumed = c.from == TaskState::kPaused || c.from == TaskState::kError;
                     EXPECT_EQ(task.error.empty(), resumed);
                     EXPECT_EQ(task.segment_failed, !resumed);
                     EXPECT_EQ(task.pause_event.IsSet(), !resumed);
                     EXPECT_EQ(task.stop_event.IsSet(), !resumed);
                 });
    }
}

// Removing a task no worker holds deletes its target, its record and the record's ".tmp" file.
TEST_F(EngineOpsTest, RemovePausedTaskDeletesItsFiles)
{
    const std::int32_t id = AddProbedTask(*engine_, sandbox_, "paused.bin", TaskState::kPaused);
    sandbox_.WriteFile("paused.bin.bnw", "record");
    sandbox_.WriteFile("paused.bin.bnw.tmp", "temp");
    engine_->RemoveTask(id);
    EXPECT_FALSE(InTable(*engine_, id));
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("paused.bin")));
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("paused.bin.bnw")));
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("paused.bin.bnw.tmp")));
}

// A finished download is the user's file; removal leaves it with its bytes.
TEST_F(EngineOpsTest, RemoveDoneTaskKeepsTheFile)
{
    const std::int32_t id = AddProbedTask(*engine_, sandbox_, "done.bin", TaskState::kDone, "all bytes");
    engine_->RemoveTask(id);
    EXPECT_FALSE(InTable(*engine_, id));
    EXPECT_EQ(Sandbox::ReadFile(sandbox_.Join("done.bin")), "all bytes");
}

// A task a worker holds stays in the table, marked removed and canceled with its stop signal set,
// but is already hidden from GetTask and Snapshot.
TEST_F(EngineOpsTest, RemoveRunningTaskHidesItAndLeavesTheReleaseToItsWorker)
{
    const std::int32_t id = AddProbedTask(*engine_, sandbox_, "running.bin", TaskState::kDownloading);
    // Stands in for a worker holding the task; nothing runs it, as the fixture starts no launcher.
    WithTask(*engine_, id, [](DownloadTask& task) { task.running = true; });
    engine_->RemoveTask(id);

    TaskSnapshot snap;
    EXPECT_FALSE(engine_->GetTask(id, snap));
    EXPECT_TRUE(engine_->Snapshot().empty());
    ASSERT_TRUE(InTable(*engine_, id));
    WithTask(*engine_, id,
             [](DownloadTask& task)
             {
                 EXPECT_TRUE(task.removed);
                 EXPECT_TRUE(task.canceled);
                 EXPECT_TRUE(task.stop_event.IsSet());
             });
    // The worker deletes the files when it ends; the remover must not.
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("running.bin")));

    // A removed task never comes back, even once its worker has left it in error.
    SetStateOf(*engine_, id, TaskState::kError);
    // Neither resume nor pause brings a removed task back or changes its state.
    engine_->ResumeTask(id);
    engine_->PauseTask(id);
    WithTask(*engine_, id,
             [](DownloadTask& task)
             {
                 EXPECT_TRUE(task.removed);
                 EXPECT_EQ(task.state, TaskState::kError);
             });
    // The pause above wrote no record for the removed task.
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("running.bin.bnw")));
    // Takes back the pretend claim made at the top of the test.
    WithTask(*engine_, id, [](DownloadTask& task) { task.running = false; });
}

// ClearDone drops done and failed tasks and returns how many: here 2. The done file stays, the
// failed task's target and record are deleted, and the paused task is untouched.
TEST_F(EngineOpsTest, ClearDoneRemovesFinishedTasksOnly)
{
    const std::int32_t done = AddProbedTask(*engine_, sandbox_, "d.bin", TaskState::kDone, "complete");
    const std::int32_t error = AddProbedTask(*engine_, sandbox_, "e.bin", TaskState::kError);
    const std::int32_t paused = AddProbedTask(*engine_, sandbox_, "p.bin", TaskState::kPaused);
    sandbox_.WriteFile("e.bin.bnw", "record");

    EXPECT_EQ(engine_->ClearDone(), 2);
    EXPECT_FALSE(InTable(*engine_, done));
    EXPECT_FALSE(InTable(*engine_, error));
    EXPECT_TRUE(InTable(*engine_, paused));
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("d.bin")));
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("e.bin")));
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("e.bin.bnw")));
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("p.bin")));
    EXPECT_EQ(engine_->ClearDone(), 0);
}

// Even i gives a done task (file kept), odd i a failed one (files deleted); ResumeAll runs while
// the other thread may still be clearing.
TEST_F(EngineOpsTest, ConcurrentClearsReleaseEachTaskOnce)
{
    // The page and a script may clear at the same moment; each task must be released exactly once.
    for (int i = 0; i < 40; ++i)
        AddProbedTask(*engine_, sandbox_, "c" + std::to_string(i) + ".bin",
                      i % 2 ? TaskState::kError : TaskState::kDone);
    std::thread other([this] { (void)engine_->ClearDone(); });
    (void)engine_->ClearDone();
    engine_->ResumeAll();
    other.join();
    (void)engine_->ClearDone();
    // A total of 0 after the last clear means every one of the 40 tasks left the table.
    EXPECT_EQ(engine_->Counts().total, 0);
    EXPECT_FALSE(InTable(*engine_, 1));
    // Id 1 is c0, a done task: gone from the table, its file kept; c1 failed, so its file is gone.
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("c0.bin")));
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("c1.bin")));
}

// PauseAll pauses the queued and the downloading task and writes the probed one's record;
// ResumeAll requeues both; the done task is left alone by each.
TEST_F(EngineOpsTest, PauseAllAndResumeAllWalkTheTable)
{
    const std::int32_t a = engine_->AddTask("http://127.0.0.1/a");
    const std::int32_t b = AddProbedTask(*engine_, sandbox_, "b.bin", TaskState::kDownloading);
    const std::int32_t c = AddProbedTask(*engine_, sandbox_, "c.bin", TaskState::kDone);
    engine_->PauseAll();
    EXPECT_EQ(StateOf(*engine_, a), TaskState::kPaused);
    EXPECT_EQ(StateOf(*engine_, b), TaskState::kPaused);
    EXPECT_EQ(StateOf(*engine_, c), TaskState::kDone);
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("b.bin.bnw")));
    engine_->ResumeAll();
    EXPECT_EQ(StateOf(*engine_, a), TaskState::kQueued);
    EXPECT_EQ(StateOf(*engine_, b), TaskState::kQueued);
    EXPECT_EQ(StateOf(*engine_, c), TaskState::kDone);
}

// With no name set, the snapshot shows the path's last part; a name set on the task wins; an
// unknown id returns false.
TEST_F(EngineOpsTest, SnapshotNameFallsBackToThePathsLastPart)
{
    const std::int32_t id = engine_->AddTask("http://127.0.0.1/x");
    WithTask(*engine_, id,
             [this](DownloadTask& task) { engine_->state().table.SetPathLocked(task, "/some/folder/file (1).bin"); });
    TaskSnapshot snap;
    ASSERT_TRUE(engine_->GetTask(id, snap));
    EXPECT_EQ(snap.name, "file (1).bin");
    WithTask(*engine_, id, [](DownloadTask& task) { task.name = "file.bin"; });
    ASSERT_TRUE(engine_->GetTask(id, snap));
    EXPECT_EQ(snap.name, "file.bin");
    EXPECT_FALSE(engine_->GetTask(999, snap));
}

TEST_F(EngineOpsTest, SpeedLimitRestartsTheLimiter)
{
    engine_->SetSpeedLimit(1000);
    // far is now in microseconds plus one hour (3600000000 us); booking 65536 bytes then pushes
    // the next free booking past it.
    const auto far = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::steady_clock::now().time_since_epoch())
                                                    .count()) +
                     3600000000ull;
    (void)engine_->state().limiter.Reserve(far, 65536);
    EXPECT_GT(engine_->state().limiter.NextBookingUs(), far);
    // Bookings not yet let through are dropped with the old limit: their waiters book again.
    engine_->SetSpeedLimit(65536);
    EXPECT_EQ(engine_->GetSpeedLimit(), 65536u);
    EXPECT_LT(engine_->state().limiter.NextBookingUs(), far);
    // A limit of 0 is stored and read back as 0.
    engine_->SetSpeedLimit(0);
    EXPECT_EQ(engine_->GetSpeedLimit(), 0u);
    EXPECT_EQ(engine_->DownloadFolder(), sandbox_.Path());
}

// One add rule for both front ends: a link a listed task holds is refused with the task's id while
// that task is unfinished (queued, running, paused or failed); once it finished, only "again" adds
// it. A removed or canceled task holds nothing; the login a link carries makes no other link.
TEST_F(EngineOpsTest, ALinkTheListHoldsIsRefusedAndAFinishedOneOnlyAgain)
{
    // listed: the state the first task is put in; again: the option passed on the second add;
    // reason is checked only on rows where nothing is added.
    struct Case
    {
        engine::TaskState listed;
        bool again;
        bool added;
        engine::AddRefusal reason;
    };
    const Case cases[] = {
        {engine::TaskState::kQueued, false, false, engine::AddRefusal::kAlreadyListed},
        {engine::TaskState::kQueued, true, false, engine::AddRefusal::kAlreadyListed},
        {engine::TaskState::kProbing, false, false, engine::AddRefusal::kAlreadyListed},
        {engine::TaskState::kDownloading, false, false, engine::AddRefusal::kAlreadyListed},
        {engine::TaskState::kPaused, true, false, engine::AddRefusal::kAlreadyListed},
        {engine::TaskState::kError, false, false, engine::AddRefusal::kAlreadyListed},
        {engine::TaskState::kDone, false, false, engine::AddRefusal::kAlreadyDone},
        {engine::TaskState::kDone, true, true, engine::AddRefusal::kInvalidUrl},
        {engine::TaskState::kCanceled, false, true, engine::AddRefusal::kInvalidUrl},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(engine::TaskStateName(static_cast<int>(c.listed))) + (c.again ? " again" : ""));
        // A fresh link per row, so tasks from earlier rows cannot hold it.
        const std::string link = "http://127.0.0.1/same" + std::to_string(++n);
        const std::int32_t first = engine_->AddTask(link);
        ASSERT_GT(first, 0);
        WithTask(*engine_, first, [&](DownloadTask& task) { engine_->state().table.SetStateLocked(task, c.listed); });

        // The link again, with a login that the engine takes out of it: the same link.
        const std::string with_login = "http://me:pw@127.0.0.1/same" + std::to_string(n);
        engine::AddOptions options;
        options.again = c.again;
        // AddLink reports why it refused and which task holds the link.
        const engine::AddOutcome one = engine_->AddLink(with_login, options);
        EXPECT_EQ(one.id > 0, c.added);
        if (!c.added)
        {
            EXPECT_EQ(one.reason, c.reason);
            EXPECT_EQ(one.listedId, first);
        }

        // The same rule through a list: the refusal names the line, the link without its login
        // and the listed task.
        const engine::AddedLinks many =
            engine_->AddTasks("http://127.0.0.1/other" + std::to_string(n) + "\n" + with_login, options);
        EXPECT_EQ(many.ids.size(), 1u); // the other link
        if (!c.added)
        {
            ASSERT_EQ(many.refused.size(), 1u);
            EXPECT_EQ(many.refused[0].line, 2u);
            // The refusal reports the link with its login taken out.
            EXPECT_EQ(many.refused[0].url, link);
            EXPECT_EQ(many.refused[0].reason, c.reason);
            EXPECT_EQ(many.refused[0].listedId, first);
        }
        else
        {
            // The second task now holds the link unfinished, so a third is refused even with "again".
            ASSERT_EQ(many.refused.size(), 1u);
            // The task AddLink just added is queued, so the link is now held unfinished and
            // refused even with "again".
            EXPECT_EQ(many.refused[0].reason, engine::AddRefusal::kAlreadyListed);
            EXPECT_EQ(many.refused[0].listedId, one.id);
        }
    }

    // A removed task holds its link no longer.
    const std::int32_t gone = engine_->AddTask("http://127.0.0.1/gone");
    // The task is not running, so it leaves the table at once and its link is free again.
    engine_->RemoveTask(gone);
    EXPECT_GT(engine_->AddTask("http://127.0.0.1/gone"), 0);
}

} // namespace
} // namespace engine_test
