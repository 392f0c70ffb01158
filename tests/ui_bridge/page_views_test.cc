/*
 * Tests the JSON text the UI bridge builds: string escaping, a task's object with its optional
 * members, the percent and state-name rules, state counts, reply envelopes and how CutTaskPage
 * slices a task list into a poll page. CutTaskPage is limited both by a count and by a UTF-16
 * length budget. Expectations are whole literal strings, so member order and spelling are checked
 * as well as values.
 */
#include "common/text.h"
#include "ui_bridge/page_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using engine::TaskSnapshot;
using engine::TaskState;

// Gives each case only the quoted output of AppendPageString, starting from an empty string.
std::string Quoted(std::string_view text)
{
    std::string out;
    ui_bridge::AppendPageString(out, text);
    return out;
}

TEST(PageViewsTest, EscapesStrings)
{
    const struct
    {
        std::string input;
        const char* expected;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c\x01", R"("a\"b\\c\u0001")"},
        {"\t\n\r", R"("\t\n\r")"},
        {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001F\x7f\""}, // DEL is not a control here
        {"/中文 😀", "\"/中文 😀\""},                                 // no escaping of "/" or non-ASCII
        {"bad\xff", "\"bad\xEF\xBF\xBD\""},                         // invalid UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases)
        EXPECT_EQ(Quoted(c.input), c.expected);
}

// The values put quotes or backslashes in url, name, path and errorDetail, and make the percent
// truncate: 333 * 100 / 1000 gives 33.
TaskSnapshot SampleTask()
{
    TaskSnapshot task;
    task.id = 7;
    task.url = "https://example.com/a\"b.zip";
    task.name = "名\\字";
    task.path = "/dl/名\\字";
    task.size = 1000;
    task.done = 333;
    task.speed = 4096;
    task.segmentCount = 4;
    task.range = true;
    task.state = TaskState::kDownloading;
    task.error = "";
    task.errorDetail = "连接中断：\"x\"";
    return task;
}

TEST(PageViewsTest, WritesTheTaskObject)
{
    // kDownloading is written as state 2 with stateName "downloading", and the empty error still
    // appears as a member.
    EXPECT_EQ(ui_bridge::TaskObject(SampleTask()),
              R"({"id":7,"url":"https://example.com/a\"b.zip","name":"名\\字","path":"/dl/名\\字","size":1000,)"
              R"("done":333,"percent":33,"speed":4096,"segments":4,"range":true,"state":2,)"
              R"("stateName":"downloading","error":"","errorDetail":"连接中断：\"x\"","statusText":""})");
}

// A login, a checksum and a verified mark are rare: the page's object carries them only when set,
// so a poll's page of many tasks stays inside its budget (the API always writes them).
TEST(PageViewsTest, RareMembersOnlyWhenSet)
{
    TaskSnapshot task = SampleTask();
    // With the defaults of SampleTask none of the three names appears anywhere; once set, they
    // follow statusText in this fixed order.
    EXPECT_EQ(ui_bridge::TaskObject(task).find("hasCredentials"), std::string::npos);
    EXPECT_EQ(ui_bridge::TaskObject(task).find("checksum"), std::string::npos);
    EXPECT_EQ(ui_bridge::TaskObject(task).find("verified"), std::string::npos);
    task.hasCredentials = true;
    task.checksum = "sha-256=" + std::string(64, 'a');
    task.verified = true;
    EXPECT_TRUE(ui_bridge::TaskObject(task).ends_with(R"("statusText":"","hasCredentials":true,"checksum":"sha-256=)" +
                                                      std::string(64, 'a') + R"(","verified":true})"))
        << ui_bridge::TaskObject(task);
}

TEST(PageViewsTest, PercentAndStateNamesFollowTheirRules)
{
    const struct
    {
        std::uint64_t size;
        std::uint64_t done;
        int state;
        const char* expected_tail;
    } cases[] = {
        {0, 500, 0, R"("percent":0,)"},                                           // size unknown
        {200, 300, 4, R"("percent":150,)"},                                       // not capped at 100
        {3, 2, 5, R"("percent":66,)"},                                            // truncated
        {18446744073709551615ull, 18446744073709551615ull, 6, R"("percent":0,)"}, // 64-bit wrap of done*100
        {1, 0, 9, R"("stateName":"unknown")"},
        {1, 0, -1, R"("state":-1,"stateName":"unknown")"},
    };
    for (const auto& c : cases)
    {
        TaskSnapshot task;
        task.size = c.size;
        task.done = c.done;
        // Casting 9 and -1 into the enum checks that out-of-range states keep their number and are
        // named "unknown".
        task.state = static_cast<TaskState>(c.state);
        EXPECT_NE(ui_bridge::TaskObject(task).find(c.expected_tail), std::string::npos)
            << ui_bridge::TaskObject(task) << " lacks " << c.expected_tail;
    }
}

// Ids run from 1 in the order given; every other member keeps its default.
std::vector<TaskSnapshot> TasksInStates(std::initializer_list<int> states)
{
    std::vector<TaskSnapshot> tasks;
    int id = 1;
    for (const int state : states)
    {
        TaskSnapshot task;
        task.id = id++;
        task.state = static_cast<TaskState>(state);
        tasks.push_back(task);
    }
    return tasks;
}

TEST(PageViewsTest, StateObjectCountsStates)
{
    // States 1 and 2 both count as active (1 + 2 = 3), while 6 and 42 appear only in taskCount: 1
    // + 3 + 1 + 1 + 1 = 7 of the 9.
    const auto summary =
        ui_bridge::SummarizeTasks("/home/用户/下载", 2097152, TasksInStates({0, 1, 2, 2, 3, 4, 5, 6, 42}));
    EXPECT_EQ(ui_bridge::StateObject(summary), R"({"downloadDir":"/home/用户/下载","speedLimit":2097152,"taskCount":9,)"
                                               R"("queued":1,"active":3,"paused":1,"done":1,"error":1})");

    const auto canceled_only = ui_bridge::SummarizeTasks("d", 0, TasksInStates({6}));
    EXPECT_EQ(
        ui_bridge::StateObject(canceled_only),
        R"({"downloadDir":"d","speedLimit":0,"taskCount":1,"queued":0,"active":0,"paused":0,"done":0,"error":0})");
}

TEST(PageViewsTest, WritesTheEnvelopes)
{
    // The largest 64-bit speed limit must come out as all its digits.
    const auto summary = ui_bridge::SummarizeTasks("d", 18446744073709551615ull, engine::TaskCounts{});
    const std::string state =
        R"({"downloadDir":"d","speedLimit":18446744073709551615,"taskCount":0,"queued":0,"active":0,"paused":0,"done":0,"error":0})";
    EXPECT_EQ(ui_bridge::FailureEnvelope("未知子命令"), R"({"ok":false,"message":"未知子命令"})");
    // An empty name adds no extra member; a named one is written with its value before "state".
    EXPECT_EQ(ui_bridge::SuccessEnvelope("", 0, summary), R"({"ok":true,"state":)" + state + "}");
    EXPECT_EQ(ui_bridge::SuccessEnvelope("removed", -2, summary), R"({"ok":true,"removed":-2,"state":)" + state + "}");
}

TEST(PageViewsTest, PollReplyOfAnEmptyTable)
{
    const auto summary = ui_bridge::SummarizeTasks("d", 0, engine::TaskCounts{});
    // An offset of -5 counts as 0 and a max of 0 takes the default, so an empty table gives shown
    // 0 and more false.
    const auto page = ui_bridge::CutTaskPage({}, -5, 0);
    EXPECT_EQ(ui_bridge::PollReply(summary, page),
              R"({"ok":true,"state":{"downloadDir":"d","speedLimit":0,"taskCount":0,"queued":0,"active":0,"paused":0,)"
              R"("done":0,"error":0},"tasks":[],"count":0,"offset":0,"shown":0,"more":false})");
}

TEST(PageViewsTest, PollReplyJoinsObjectsAndReportsMore)
{
    const std::vector<TaskSnapshot> tasks = TasksInStates({0, 3, 4});
    const auto summary = ui_bridge::SummarizeTasks("d", 0, tasks);
    // Offset 1 with max 1 gives only the second task (id 2, paused); more is true because 1 + 1 <
    // 3.
    const auto page = ui_bridge::CutTaskPage(tasks, 1, 1);
    EXPECT_EQ(
        ui_bridge::PollReply(summary, page),
        R"({"ok":true,"state":{"downloadDir":"d","speedLimit":0,"taskCount":3,"queued":1,"active":0,"paused":1,)"
        R"("done":1,"error":0},"tasks":[{"id":2,"url":"","name":"","path":"","size":0,"done":0,"percent":0,)"
        R"("speed":0,"segments":0,"range":false,"state":3,"stateName":"paused","error":"","errorDetail":"","statusText":""}],)"
        R"("count":3,"offset":1,"shown":1,"more":true})");

    // Asking for 5 from offset 1 gives the last two objects, joined by a comma without brackets.
    const auto rest = ui_bridge::CutTaskPage(tasks, 1, 5);
    EXPECT_EQ(rest.shown, 2);
    EXPECT_EQ(rest.objects, ui_bridge::TaskObject(tasks[1]) + "," + ui_bridge::TaskObject(tasks[2]));
}

// Objects of about 160 units, so that 1000 of them stay inside the unit budget.
std::vector<TaskSnapshot> ManyTasks(std::size_t count)
{
    std::vector<TaskSnapshot> tasks(count);
    for (std::size_t i = 0; i < count; ++i)
        tasks[i].id = static_cast<std::int32_t>(i + 1);
    return tasks;
}

TEST(PageViewsTest, PageSizeIsClamped)
{
    // Of 1500 tasks, a max below 1 gives 300, a max above 1000 is cut to 1000 and a negative
    // offset becomes 0. An offset at or past the end is kept as given and shows nothing.
    const std::vector<TaskSnapshot> tasks = ManyTasks(1500);
    const struct
    {
        std::int32_t offset;
        std::int32_t max;
        std::int32_t shown;
        std::int32_t used_offset;
    } cases[] = {
        {0, 0, 300, 0}, // below 1: the default
        {0, -4, 300, 0},
        {0, 1, 1, 0},
        {0, 1000, 1000, 0},
        {0, 5000, 1000, 0},   // above the largest page
        {-10, 10, 10, 0},     // negative offset counts as 0
        {1495, 300, 5, 1495}, // the tail
        {1500, 300, 0, 1500}, // at the end
        {INT32_MAX, 300, 0, INT32_MAX},
    };
    for (const auto& c : cases)
    {
        const auto page = ui_bridge::CutTaskPage(tasks, c.offset, c.max);
        EXPECT_EQ(page.shown, c.shown) << c.offset << "/" << c.max;
        EXPECT_EQ(page.offset, c.used_offset);
        EXPECT_EQ(page.count, 1500);
        const std::string reply = ui_bridge::PollReply(ui_bridge::SummarizeTasks("d", 0, tasks), page);
        // Added in 64 bits, so the INT32_MAX case cannot overflow.
        const bool more = static_cast<std::int64_t>(c.used_offset) + c.shown < 1500;
        EXPECT_NE(reply.find(more ? R"("more":true})" : R"("more":false})"), std::string::npos);
    }
}

TEST(PageViewsTest, PageEndsAfterTheObjectThatCrossesTheBudget)
{
    // Objects of 1000 UTF-16 units (CJK in the name takes one unit per three bytes): the page ends
    // with the 191st, the first that takes the running total past 190,000.
    TaskSnapshot task;
    task.name = "文";
    // base is the length of an object whose name is one character. Each character here is one
    // UTF-16 unit, so a name of 1000 - base + 1 characters makes the object exactly 1000 units.
    const std::size_t base = common::Utf16Length(ui_bridge::TaskObject(task));
    task.name = std::string();
    for (std::size_t i = 0; i < 1000 - base + 1; ++i)
        task.name += "文";
    ASSERT_EQ(common::Utf16Length(ui_bridge::TaskObject(task)), 1000u);
    const std::vector<TaskSnapshot> tasks(400, task);
    const auto page = ui_bridge::CutTaskPage(tasks, 0, 1000);
    EXPECT_EQ(page.shown, 191);
    // The 191 objects of 1000 units each are joined by 190 commas.
    EXPECT_EQ(common::Utf16Length(page.objects), 191u * 1000u + 190u);

    // Exactly at the budget is not past it.
    const std::vector<TaskSnapshot> exact(190, task);
    // A 190,000-unit total is not past the budget, so all 190 are shown.
    EXPECT_EQ(ui_bridge::CutTaskPage(exact, 0, 1000).shown, 190);

    // One huge object still makes a page of one.
    TaskSnapshot huge;
    huge.url = std::string(200000, 'x');
    // A 200,000-unit object alone exceeds the budget, yet the page still holds it, so each poll
    // shows at least one task; the second one is left out.
    EXPECT_EQ(ui_bridge::CutTaskPage({huge, huge}, 0, 1000).shown, 1);
}

} // namespace
