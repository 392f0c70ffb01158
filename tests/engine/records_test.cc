// Resume records: the writer's exact bytes, the reader's checks, restore at start, and the file
// helpers under them. Golden records live in tests/data/records.
#include "engine/records.h"
#include "platform/file.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/sandbox.h"
#include "tests/test_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace engine_test
{
namespace
{

using engine::EngineFactory;
using engine::EngineOptions;
using engine::FlushTarget;
using engine::ParseRecord;
using engine::RecordData;
using engine::Segment;
using test_support::Sandbox;

// Reads a fixture by name from the records subfolder of the compile-time data folder. The format
// tests compare the writer's output against these bytes exactly, and the parse tests feed them to
// ParseRecord unchanged.
std::string Golden(const std::string& name)
{
    return Sandbox::ReadFile(std::string(BRENNOWAY_TEST_DATA) + "/records/" + name);
}

// Builds an engine over `folder` with start_launcher off. The restore tests depend on creation
// alone having read the folder's records, so Snapshot can be called straight away with no task
// started.
std::unique_ptr<DownloadEngine> IdleEngine(const std::string& folder)
{
    EngineOptions options;
    options.start_launcher = false;
    return EngineFactory::Create(folder, options);
}

// The four segments tile the 4194304-byte file exactly: 4 × 1048576, with each end one byte before
// the next start. The URL holds a percent escape, a space, a query and non-ASCII text, and the
// etag holds quotes. RecordParseTest reads the same values back from the golden file unchanged.
RecordData FourSegmentRecord(const std::string& path)
{
    RecordData data;
    data.path = path;
    data.url = "http://127.0.0.1:8080/files/%E4%B8%AD report.bin?x=1&y=中文";
    data.etag = "W/\"abc-123\"";
    data.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    data.size = 4194304;
    data.range = true;
    data.state = TaskState::kDownloading;
    data.segment_count = 4;
    data.segment[0] = {0, 1048575, 1048576};
    data.segment[1] = {1048576, 2097151, 524288};
    data.segment[2] = {2097152, 3145727, 0};
    data.segment[3] = {3145728, 4194303, 1000};
    // Matches the segments' sum: 1048576 + 524288 + 0 + 1000 = 1573864.
    data.done = 1573864;
    return data;
}

// The twelve lines are the tag, url, etag, lastModified, size, range, segments and done lines
// (eight, as NoPlanGivesNoSegmentLines shows) plus one line per segment. Counting twelve '\n' also
// shows that the last line ends with a newline. The path "/x" does not appear in the golden file.
TEST(RecordFormatTest, FourSegmentsGiveTheGoldenTwelveLines)
{
    const std::string text = engine::FormatRecord(FourSegmentRecord("/x"));
    EXPECT_EQ(text, Golden("four_segments.bnw"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
}

TEST(RecordFormatTest, NoPlanGivesNoSegmentLines)
{
    RecordData data;
    data.url = "http://h/f";
    // The largest uint64_t value, 2^64 − 1, must be printed in full. A default RecordData has
    // segment_count 0, so no seg lines follow, and the empty etag and lastModified are still
    // written as bare keys.
    data.size = 18446744073709551615ull;
    EXPECT_EQ(engine::FormatRecord(data),
              "BRENNOWAY/1\nurl=http://h/f\netag=\nlastModified=\nsize=18446744073709551615\n"
              "range=0\nsegments=0\ndone=0\n");
}

// An expected digest travels in its own line, which older readers skip; a record without one is
// written exactly as before.
TEST(RecordFormatTest, ChecksumLineRoundTrips)
{
    RecordData data;
    data.url = "http://h/a.iso";
    data.etag = "\"e\"";
    data.size = 100;
    data.range = true;
    data.segment_count = 1;
    data.segment[0] = {0, 99, 40};
    data.done = 40;
    // "sha-256=" followed by 32 copies of "ab" gives 64 hex digits, the 32 bytes of a SHA-256
    // digest.
    data.checksum = "sha-256=";
    for (int i = 0; i < 32; ++i)
        data.checksum += "ab";
    // The writer's bytes must equal the golden file, and parsing that file must give back the same
    // checksum and the segment's done count of 40.
    EXPECT_EQ(engine::FormatRecord(data), Golden("with_checksum.bnw"));
    const auto parsed = ParseRecord(Golden("with_checksum.bnw"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->checksum, data.checksum);
    EXPECT_EQ(parsed->segment[0].done, 40u);
}

TEST(RecordParseTest, GoldenFiles)
{
    auto four = ParseRecord(Golden("four_segments.bnw"));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->url, "http://127.0.0.1:8080/files/%E4%B8%AD report.bin?x=1&y=中文");
    EXPECT_EQ(four->etag, "W/\"abc-123\"");
    EXPECT_EQ(four->last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(four->size, 4194304u);
    EXPECT_TRUE(four->range);
    EXPECT_EQ(four->segment_count, 4);
    EXPECT_EQ(four->segment[1].start, 1048576u);
    EXPECT_EQ(four->segment[1].end, 2097151u);
    EXPECT_EQ(four->segment[1].done, 524288u);
    EXPECT_EQ(four->segment[3].done, 1000u);

    auto crlf = ParseRecord(Golden("crlf.bnw"));
    ASSERT_TRUE(crlf);
    EXPECT_EQ(crlf->url, "http://127.0.0.1/crlf.bin"); // no CR left behind
    EXPECT_EQ(crlf->etag, "");
    EXPECT_FALSE(crlf->range);
    EXPECT_EQ(crlf->segment[0].end, 4999u);

    // These three fixtures are refused outright, so ParseRecord returns nothing. A bad plan, by
    // contrast, keeps the record and only drops its segments, as the next test shows.
    for (const char* rejected : {"size_zero.bnw", "foreign_tag.bnw", "lowercase_tag.bnw"})
    {
        SCOPED_TRACE(rejected);
        EXPECT_FALSE(ParseRecord(Golden(rejected)));
    }
}

// A record names its target and URL; a plan that does not cover the file exactly once is dropped,
// so the task comes back and plans afresh instead of ending done with unfetched holes.
TEST(RecordParseTest, PlansThatDoNotTileTheFileAreDropped)
{
    // `done` is the sum of every entry's done count, not only the kept ones. A dropped plan must
    // therefore leave the whole array zeroed.
    struct Case
    {
        const char* golden;
        std::int32_t segments; // after the reader's checks
        std::uint64_t done;
    };
    // Every case is still accepted with its url. out_of_order keeps its two segments, and each of
    // the other broken plans comes back with a count of 0 and a sum of 0.
    const Case cases[] = {
        {"four_segments.bnw", 4, 1573864}, {"out_of_order.bnw", 2, 300}, // indexes need not follow the byte order
        {"segments_zero.bnw", 0, 0}, // what the probe writes before the transfer plans
        {"segments_nine.bnw", 0, 0},       {"overlap.bnw", 0, 0},        {"gap.bnw", 0, 0},
        {"short_of_size.bnw", 0, 0},       {"beyond_size.bnw", 0, 0},    {"done_beyond.bnw", 0, 0},
        {"count_disagrees.bnw", 0, 0},     {"duplicate_line.bnw", 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.golden);
        const auto record = ParseRecord(Golden(c.golden));
        ASSERT_TRUE(record);
        EXPECT_FALSE(record->url.empty());
        EXPECT_EQ(record->segment_count, c.segments);
        std::uint64_t done = 0;
        // Iterates over the whole array rather than the first segment_count entries, so stale
        // entries left behind by a dropped plan would show up in the sum.
        for (const Segment& seg : record->segment)
            done += seg.done; // entries past the count are zero
        EXPECT_EQ(done, c.done);
    }
}

// The defaults let a rejected case give only label, text and accepted. `first` is compared against
// segment[0], and `size` against the parsed size.
struct ParseCase
{
    const char* label;
    std::string text;
    bool accepted;
    std::int32_t segments = 0;
    Segment first{};
    std::uint64_t size = 0;
};

TEST(RecordParseTest, LinesAndNumbers)
{
    // Tag and url only, so each case adds just the lines it tests.
    const std::string head = "BRENNOWAY/1\nurl=http://h/f\n";
    // Worked examples. "trailing text" reads 12, 2, and 0-5 with done 3, stopping at the first
    // non-digit; seg.1=6-11 then completes the tiling of 12 bytes. "0,7-8" gives start 0 and end 8
    // with done 0, because done is read only after a comma that follows the dash. A value too
    // large for 64 bits saturates to 2^64 − 1. "URL=" is not "url", so that record has no url and
    // is refused.
    const ParseCase cases[] = {
        {"last value wins", head + "size=5\nsize=7\nsegments=1\nseg.0=0-6,3\n", true, 1, {0, 6, 3}, 7},
        {"a repeated segment line drops the plan",
         head + "size=7\nsegments=1\nseg.0=0-6,3\nseg.0=0-6,6\n",
         true,
         0,
         {},
         7},
        {"line without = is ignored", head + "size=9\ngarbage\nsegments=1\nseg.0=0-8,2\n", true, 1, {0, 8, 2}, 9},
        {"index out of range drops the plan", head + "size=9\nsegments=1\nseg.0=0-8,0\nseg.8=1-2,3\n", true, 0, {}, 9},
        {"negative index drops the plan", head + "size=9\nsegments=1\nseg.0=0-8,0\nseg.-1=4-5,6\n", true, 0, {}, 9},
        {"no index digits means 0", head + "size=9\nsegments=1\nseg.=0-8,3\n", true, 1, {0, 8, 3}, 9},
        {"missing numbers are 0", head + "size=1\nsegments=1\nseg.0=0\n", true, 1, {0, 0, 0}, 1},
        {"done needs the comma after the dash", head + "size=9\nsegments=1\nseg.0=0,7-8\n", true, 1, {0, 8, 0}, 9},
        {"trailing text after digits",
         head + "size=12abc\nsegments=2x\nseg.0=0x-5y,3z\nseg.1=6-11,0\n",
         true,
         2,
         {0, 5, 3},
         12},
        {"huge size saturates",
         head + "size=99999999999999999999999\nsegments=0\n",
         true,
         0,
         {},
         18446744073709551615ull},
        {"signed segment count", head + "size=9\nsegments=+1\nseg.0=0-8,0\n", true, 1, {0, 8, 0}, 9},
        {"negative segment count plans afresh", head + "size=9\nsegments=-1\n", true, 0, {}, 9},
        {"huge segment count plans afresh", head + "size=9\nsegments=4294967297\n", true, 0, {}, 9},
        {"no segments line plans afresh", head + "size=9\nseg.0=0-8,3\n", true, 0, {}, 9},
        {"keys are case-sensitive", "BRENNOWAY/1\nURL=http://h/f\nsize=9\nsegments=1\n", false},
        {"no url", "BRENNOWAY/1\nsize=9\nsegments=1\n", false},
        {"no size", head + "segments=0\n", false},
        {"tag with trailing space", "BRENNOWAY/1 \nurl=http://h/f\nsize=9\nsegments=1\n", false},
        {"tag only", "BRENNOWAY/1", false},
        {"empty", "", false},
    };
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        auto record = ParseRecord(c.text);
        // A wrong acceptance stops the test here, before the fields of a record that should not
        // exist are read.
        ASSERT_EQ(static_cast<bool>(record), c.accepted);
        if (!record)
            continue;
        EXPECT_EQ(record->segment_count, c.segments);
        EXPECT_EQ(record->segment[0].start, c.first.start);
        EXPECT_EQ(record->segment[0].end, c.first.end);
        EXPECT_EQ(record->segment[0].done, c.first.done);
        EXPECT_EQ(record->size, c.size);
    }
}

TEST(RecordParseTest, InvalidUtf8BecomesReplacementCharacters)
{
    // The lone 0xFF byte is not valid UTF-8. The parser turns it into EF BF BD, the UTF-8 encoding
    // of U+FFFD.
    auto record = ParseRecord(std::string("BRENNOWAY/1\nurl=http://h/\xff\nsize=1\nsegments=1\n"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->url, "http://h/\xEF\xBF\xBD");
}

class RestoreTest : public ::testing::Test
{
protected:
    // Copies a golden record into the download folder as `<target>.bnw`, with or without its target.
    void Place(const std::string& golden, const std::string& target, bool with_target)
    {
        // The record is named after the target plus ".bnw". Leaving the target out (with_target
        // false) produces the case that restore skips, as g-no-target shows.
        sandbox_.WriteFile(target + ".bnw", Golden(golden));
        if (with_target)
            sandbox_.WriteFile(target, "partial bytes");
    }

    Sandbox sandbox_;
};

TEST_F(RestoreTest, AcceptedRecordsComeBackPausedAndTheRestStayOnDisk)
{
    Place("four_segments.bnw", "a-four.bin", true);
    Place("crlf.bnw", "b-crlf.bin", true);
    Place("segments_zero.bnw", "c-zero.bin", true);
    Place("size_zero.bnw", "e-size0.bin", true);
    Place("foreign_tag.bnw", "f-foreign.bin", true);
    Place("four_segments.bnw", "g-no-target.bin", false);
    sandbox_.WriteFile("h-empty.bin.bnw", "");
    sandbox_.WriteFile(".bnw", Golden("four_segments.bnw")); // would name the folder itself
    ::mkdir(sandbox_.Join("i-folder.bnw").c_str(), 0755);

    auto engine = IdleEngine(sandbox_.Path());
    ASSERT_TRUE(engine);
    const std::vector<TaskSnapshot> list = engine->Snapshot();
    // Only three records are restored: a-four, b-crlf and c-zero. The others fail the parser's
    // checks, lack a target, are empty, or are named by the suffix alone, and i-folder.bnw is a
    // folder.
    ASSERT_EQ(list.size(), 3u);

    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[0].path, sandbox_.Join("a-four.bin"));
    EXPECT_EQ(list[0].name, "a-four.bin");
    EXPECT_EQ(list[0].state, TaskState::kPaused);
    EXPECT_EQ(list[0].size, 4194304u);
    EXPECT_EQ(list[0].segmentCount, 4);
    EXPECT_TRUE(list[0].range);
    // The restored done is the segments' sum, 1573864, the same as the done line in this record.
    EXPECT_EQ(list[0].done, 1048576u + 524288u + 0u + 1000u);
    WithTask(*engine, 1,
             [](DownloadTask& task)
             {
                 // A restored task is paused through its pause_event. Its stop_event stays clear,
                 // so it can be resumed.
                 EXPECT_TRUE(task.pause_event.IsSet());
                 EXPECT_FALSE(task.stop_event.IsSet());
                 EXPECT_EQ(task.etag, "W/\"abc-123\"");
                 EXPECT_EQ(task.last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
                 EXPECT_EQ(task.segment[2].start, 2097152u);
                 // Entries past segment_count stay zeroed after restore.
                 EXPECT_EQ(task.segment[4].end, 0u);
             });

    EXPECT_EQ(list[1].id, 2);
    EXPECT_EQ(list[1].name, "b-crlf.bin");
    EXPECT_EQ(list[1].done, 1234u); // the segments' sum, not the record's done line
    EXPECT_FALSE(list[1].range);

    // A target named without a plan (saved between the probe and the transfer) comes back paused.
    EXPECT_EQ(list[2].name, "c-zero.bin");
    EXPECT_EQ(list[2].state, TaskState::kPaused);
    EXPECT_EQ(list[2].segmentCount, 0);
    EXPECT_EQ(list[2].size, 9000u);

    // Records that were not restored are left on disk rather than deleted.
    for (const char* left : {"e-size0.bin.bnw", "f-foreign.bin.bnw", "g-no-target.bin.bnw", "h-empty.bin.bnw", ".bnw"})
        EXPECT_TRUE(Sandbox::Exists(sandbox_.Join(left))) << left;

    // New tasks take ids after the restored ones.
    EXPECT_EQ(engine->AddTask("http://127.0.0.1/new"), 4);
}

// A crash between writing a task's first record and renaming it into place leaves only the
// temporary file: when it is a whole record, it is taken as the record.
TEST_F(RestoreTest, AWholeRecordLeftUnderItsTemporaryNameIsAdopted)
{
    const std::string four = Golden("four_segments.bnw");
    sandbox_.WriteFile("a.bin", "partial");
    sandbox_.WriteFile("a.bin.bnw.tmp", four);
    // For b, the record already in place wins over the temporary file, so b comes back with crlf's
    // size of 5000 rather than the four-segment plan.
    sandbox_.WriteFile("b.bin", "partial"); // a newer write cut short beside a record: the record wins
    sandbox_.WriteFile("b.bin.bnw", Golden("crlf.bnw"));
    sandbox_.WriteFile("b.bin.bnw.tmp", four);
    sandbox_.WriteFile("c.bin", "partial"); // cut before the size: not a record
    sandbox_.WriteFile("c.bin.bnw.tmp", four.substr(0, four.find("size=")));
    sandbox_.WriteFile("d.bin.bnw.tmp", four); // no target

    auto engine = IdleEngine(sandbox_.Path());
    const std::vector<TaskSnapshot> list = engine->Snapshot();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "a.bin");
    EXPECT_EQ(list[0].segmentCount, 4);
    // Adoption renames the temporary file into place: its bytes are now under a.bin.bnw and
    // a.bin.bnw.tmp is gone.
    EXPECT_EQ(Sandbox::ReadFile(sandbox_.Join("a.bin.bnw")), four);
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("a.bin.bnw.tmp")));
    EXPECT_EQ(list[1].name, "b.bin");
    EXPECT_EQ(list[1].size, 5000u);
    for (const char* left : {"b.bin.bnw.tmp", "c.bin.bnw.tmp", "d.bin.bnw.tmp"})
        EXPECT_TRUE(Sandbox::Exists(sandbox_.Join(left))) << left;
}

// Links planted in the download folder never lead a write outside it: a record beside a link is
// not restored, and a record's temporary name that is a link is not written through.
TEST_F(RestoreTest, LinksInTheFolderAreNeverWrittenThrough)
{
    // A second sandbox stands for a folder outside the downloads, holding a file that a followed
    // link would overwrite.
    Sandbox outside;
    const std::string victim = outside.WriteFile("victim", "precious");
    sandbox_.WriteFile("a.bin.bnw", Golden("four_segments.bnw"));
    // a.bin is a link to the victim file, so its record is not restored and Snapshot is empty.
    ASSERT_EQ(::symlink(victim.c_str(), sandbox_.Join("a.bin").c_str()), 0);
    {
        auto engine = IdleEngine(sandbox_.Path());
        EXPECT_TRUE(engine->Snapshot().empty());
        const std::int32_t id = AddProbedTask(*engine, sandbox_, "b.bin", TaskState::kPaused);
        // The temporary name that a save would write first is a link to the victim. A flushed save
        // of all records must not write through it.
        ASSERT_EQ(::symlink(victim.c_str(), sandbox_.Join("b.bin.bnw.tmp").c_str()), 0);
        engine::SaveAllRecords(engine->state(), FlushTarget::kYes);
        WithTask(*engine, id, [](DownloadTask&) {});
    }
    // Checked after the engine is destroyed at the end of the block, so any write made on shutdown
    // would also show here.
    EXPECT_EQ(Sandbox::ReadFile(victim), "precious");
}

TEST_F(RestoreTest, SavedTaskRoundTrips)
{
    std::int32_t id = 0;
    {
        auto engine = IdleEngine(sandbox_.Path());
        id = AddProbedTask(*engine, sandbox_, "trip.bin", TaskState::kError);
        WithTask(*engine, id,
                 [](DownloadTask& task)
                 {
                     task.url = "https://127.0.0.1:8443/a b/trip.bin?q=中";
                     task.etag = "\"e\"";
                     task.last_modified = "yesterday";
                     task.size = 40000000;
                     task.segment_count = 6;
                     // Segment i spans 40000000·i/6 to 40000000·(i+1)/6 − 1 with integer division.
                     // For example, segment 1 starts at 6666666, segment 5 ends at 39999999, and
                     // its done count is 5 × 1000.
                     for (int i = 0; i < 6; ++i)
                         task.segment.Writable()[static_cast<std::size_t>(i)] = {
                             40000000ull * i / 6, 40000000ull * (i + 1) / 6 - 1, static_cast<std::uint64_t>(i) * 1000};
                     // 0 + 1000 + 2000 + 3000 + 4000 + 5000 = 15000, the sum of the segments.
                     task.done = 15000;
                 });
        engine->Stop(); // error tasks keep their record
    }
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("trip.bin.bnw")));
    EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("trip.bin.bnw.tmp")));

    auto engine = IdleEngine(sandbox_.Path());
    // The round-tripped record is the only one in the folder, so it is restored under id 1.
    WithTask(*engine, 1,
             [](DownloadTask& task)
             {
                 EXPECT_EQ(task.url, "https://127.0.0.1:8443/a b/trip.bin?q=中");
                 EXPECT_EQ(task.etag, "\"e\"");
                 EXPECT_EQ(task.last_modified, "yesterday");
                 EXPECT_EQ(task.size, 40000000u);
                 EXPECT_EQ(task.segment_count, 6);
                 EXPECT_EQ(task.segment[1].start, 6666666u);
                 EXPECT_EQ(task.segment[5].end, 39999999u);
                 EXPECT_EQ(task.segment[5].done, 5000u);
                 EXPECT_EQ(task.done, 15000u);
                 // A task saved in the error state comes back paused.
                 EXPECT_EQ(task.state, TaskState::kPaused);
             });
}

// A line break inside a value would end its line early, and what follows would read as lines of
// the record's own: a second "url=" that a restart fetches instead. Such a record is never written,
// by the engine's writer or the plain one; the record already on disk stays as it was.
TEST_F(RestoreTest, ValuesWithLineBreaksAreNeverWritten)
{
    struct Case
    {
        const char* url;
        const char* etag;
        const char* last_modified;
    };
    // Each case hides a CR, an LF or both inside one value, followed by text that would read as
    // another key line.
    const Case cases[] = {
        {"http://h/A/report\nurl=http://h/B/other.bin", "", ""},
        {"http://h/A/report\rurl=http://h/B/other.bin", "", ""},
        {"http://h/a", "\"e\"\nsegments=0", ""},
        {"http://h/a", "", "today\r\nsize=1"},
    };
    auto engine = IdleEngine(sandbox_.Path());
    const std::int32_t id = AddProbedTask(*engine, sandbox_, "t.bin", TaskState::kPaused);
    WithTask(*engine, id, [](DownloadTask& task) { task.url = "http://h/good"; });
    // Writes a clean record first, so the loop can check that every refused save leaves these
    // exact bytes on disk.
    engine::SaveAllRecords(engine->state(), FlushTarget::kNo);
    const std::string good = Sandbox::ReadFile(sandbox_.Join("t.bin.bnw"));
    ASSERT_NE(good.find("url=http://h/good\n"), std::string::npos);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::string(c.url) + c.etag + c.last_modified));
        RecordData data = FourSegmentRecord(sandbox_.Join("plain.bin"));
        data.url = c.url;
        data.etag = c.etag;
        data.last_modified = c.last_modified;
        // FormatRecord signals refusal with an empty string, and the plain WriteRecord then
        // creates no file at all.
        EXPECT_EQ(engine::FormatRecord(data), "");
        engine::WriteRecord(data, FlushTarget::kNo);
        EXPECT_FALSE(Sandbox::Exists(sandbox_.Join("plain.bin.bnw")));

        WithTask(*engine, id,
                 [&c](DownloadTask& task)
                 {
                     task.url = c.url;
                     task.etag = c.etag;
                     task.last_modified = c.last_modified;
                 });
        // The engine's save of the same poisoned values must leave t.bin.bnw byte-for-byte as the
        // clean copy.
        engine::SaveAllRecords(engine->state(), FlushTarget::kNo);
        EXPECT_EQ(Sandbox::ReadFile(sandbox_.Join("t.bin.bnw")), good);
    }
}

TEST_F(RestoreTest, ResetPlanIsSavedWithoutSegmentsAndRestoredToPlanAfresh)
{
    {
        auto engine = IdleEngine(sandbox_.Path());
        const std::int32_t id = AddProbedTask(*engine, sandbox_, "reset.bin", TaskState::kPaused);
        WithTask(*engine, id,
                 [](DownloadTask& task)
                 {
                     task.segment_count = 0;
                     task.segment.Writable()[0] = {};
                     task.done = 0;
                 });
        engine::SaveAllRecords(engine->state(), FlushTarget::kNo);
    }
    // A plan reset to zero segments is written with segments=0, no seg lines and done=0. The size
    // and range from the probe are kept.
    EXPECT_EQ(Sandbox::ReadFile(sandbox_.Join("reset.bin.bnw")),
              "BRENNOWAY/1\nurl=http://127.0.0.1/reset.bin\netag=\nlastModified=\nsize=100\nrange=1\nsegments=0\n"
              "done=0\n");
    auto engine = IdleEngine(sandbox_.Path());
    const std::vector<TaskSnapshot> list = engine->Snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, TaskState::kPaused);
    EXPECT_EQ(list[0].segmentCount, 0);
    EXPECT_EQ(list[0].done, 0u);
}

TEST_F(RestoreTest, SaveAllSkipsRemovedFinishedAndPathlessTasks)
{
    auto engine = IdleEngine(sandbox_.Path());
    // One probed task per state, each named after TaskStateName, so the record names show which
    // states were saved.
    const TaskState states[] = {TaskState::kQueued, TaskState::kProbing, TaskState::kDownloading, TaskState::kPaused,
                                TaskState::kError,  TaskState::kDone,    TaskState::kCanceled};
    for (const TaskState state : states)
        AddProbedTask(*engine, sandbox_, std::string(engine::TaskStateName(static_cast<int>(state))) + ".bin", state);
    const std::int32_t removed = AddProbedTask(*engine, sandbox_, "removed.bin", TaskState::kPaused);
    // The task is marked removed through the table while WithTask holds it, and is otherwise left
    // as a paused probed task.
    WithTask(*engine, removed, [&](DownloadTask& task) { engine->state().table.MarkRemovedLocked(task); });
    (void)engine->AddTask("http://127.0.0.1/pathless");

    engine::SaveAllRecords(engine->state(), FlushTarget::kYes);
    // Queued, probing, downloading, paused and error tasks get records. Done, canceled and removed
    // tasks get none, and the pathless task from AddTask has no target to name a record after.
    for (const char* name : {"queued", "probing", "downloading", "paused", "error"})
        EXPECT_TRUE(Sandbox::Exists(sandbox_.Join(std::string(name) + ".bin.bnw"))) << name;
    for (const char* name : {"done", "canceled", "removed"})
        EXPECT_FALSE(Sandbox::Exists(sandbox_.Join(std::string(name) + ".bin.bnw"))) << name;
}

TEST_F(RestoreTest, DeleteFilesOfPathRemovesTargetRecordAndTemp)
{
    auto engine = IdleEngine(sandbox_.Path());
    (void)AddProbedTask(*engine, sandbox_, "del.bin", TaskState::kPaused);
    sandbox_.WriteFile("del.bin.bnw", "r");
    sandbox_.WriteFile("del.bin.bnw.tmp", "t");
    sandbox_.WriteFile("del.bin.other", "kept");
    // Only the target, its .bnw and its .bnw.tmp are deleted. Another file that shares the
    // target's name as a prefix is kept.
    engine::DeleteFilesOfPath(engine->state(), sandbox_.Join("del.bin"));
    for (const char* gone : {"del.bin", "del.bin.bnw", "del.bin.bnw.tmp"})
        EXPECT_FALSE(Sandbox::Exists(sandbox_.Join(gone))) << gone;
    EXPECT_TRUE(Sandbox::Exists(sandbox_.Join("del.bin.other")));
}

TEST(FileHelpersTest, WriteFileAtomicReplacesAndCleansUp)
{
    Sandbox sandbox;
    const std::string path = sandbox.Join("r.bnw");
    // The second write replaces the first, and the ".tmp" file it goes through is gone after the
    // rename.
    ASSERT_TRUE(platform::WriteFileAtomic(path, "first"));
    ASSERT_TRUE(platform::WriteFileAtomic(path, "second"));
    EXPECT_EQ(Sandbox::ReadFile(path), "second");
    EXPECT_FALSE(Sandbox::Exists(path + ".tmp"));

    // The folder is gone: nothing can be written.
    EXPECT_FALSE(platform::WriteFileAtomic(sandbox.Join("missing/r.bnw"), "x"));
    // A folder sits at the target: the rename fails and the temporary file must not stay behind.
    ::mkdir(sandbox.Join("dir.bnw").c_str(), 0755);
    // With a folder at the target the rename fails, and the function still removes its temporary
    // file before returning false.
    EXPECT_FALSE(platform::WriteFileAtomic(sandbox.Join("dir.bnw"), "x"));
    EXPECT_FALSE(Sandbox::Exists(sandbox.Join("dir.bnw.tmp")));
}

// An empty file, a missing file, a folder and a file one byte over kMaxSmallFileBytes all read as
// "". A caller therefore cannot tell an empty file from a failed read, while a file of exactly the
// limit is read in full.
TEST(FileHelpersTest, ReadSmallFileBounds)
{
    Sandbox sandbox;
    EXPECT_EQ(platform::ReadSmallFile(sandbox.WriteFile("one", "x")), "x");
    EXPECT_EQ(platform::ReadSmallFile(sandbox.WriteFile("empty", "")), "");
    EXPECT_EQ(platform::ReadSmallFile(sandbox.Join("missing")), "");
    EXPECT_EQ(platform::ReadSmallFile(sandbox.Path()), "");
    const std::string limit(platform::kMaxSmallFileBytes, 'a');
    EXPECT_EQ(platform::ReadSmallFile(sandbox.WriteFile("limit", limit)).size(), limit.size());
    EXPECT_EQ(platform::ReadSmallFile(sandbox.WriteFile("over", limit + "b")), "");
}

TEST(FileHelpersTest, WriteRecordSkipsFinishedAndPathlessTasks)
{
    Sandbox sandbox;
    RecordData data = FourSegmentRecord(sandbox.Join("t.bin"));
    // The plain writer writes no record for a done or canceled task.
    for (const TaskState state : {TaskState::kDone, TaskState::kCanceled})
    {
        data.state = state;
        engine::WriteRecord(data, FlushTarget::kYes);
        EXPECT_FALSE(Sandbox::Exists(sandbox.Join("t.bin.bnw")));
    }
    data.state = TaskState::kError;
    data.path.clear();
    // An empty path is skipped rather than writing a bare ".bnw".
    engine::WriteRecord(data, FlushTarget::kYes);
    data.path = sandbox.Join("t.bin");
    engine::WriteRecord(data, FlushTarget::kYes); // the target does not exist yet: still written
    // The bytes equal the golden file made from path "/x" in the downloading state, which shows
    // that neither the path nor the state is stored in the record text.
    EXPECT_EQ(Sandbox::ReadFile(sandbox.Join("t.bin.bnw")), Golden("four_segments.bnw"));
}

} // namespace
} // namespace engine_test
