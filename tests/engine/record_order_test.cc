#include "engine/records.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

namespace engine
{
namespace
{

using test_support::Sandbox;

class RecordOrderTest : public ::testing::Test
{
protected:
    RecordOrderTest() : path_(sandbox_.WriteFile("a.bin", "0123456789")), task_(TaskState::kDownloading, path_)
    {
        task_.url = "http://127.0.0.1/a.bin";
        task_.size = 10;
        task_.range = true;
        task_.segment_count = 1;
        task_.segment.Writable()[0] = {0, 9, 2};
        task_.done = 2;
    }

    RecordData Copy(std::uint64_t done)
    {
        std::scoped_lock lock(state_->table_lock);
        task_.segment.Writable()[0].done = done;
        task_.done = done;
        return CopyRecordLocked(*state_, task_);
    }

    [[nodiscard]] std::string Record() const { return Sandbox::ReadFile(path_ + ".bnw"); }

    Sandbox sandbox_;
    std::string path_;
    std::unique_ptr<DownloadEngine::State> state_ = std::make_unique<DownloadEngine::State>();
    DownloadTask task_;
};

// A pause's save and its worker's save race; whichever writes last, the record keeps the newer copy.
TEST_F(RecordOrderTest, AnOlderCopyNeverReplacesANewerRecord)
{
    const RecordData older = Copy(4);
    const RecordData newer = Copy(7);
    WriteRecord(*state_, newer, FlushTarget::kYes);
    WriteRecord(*state_, older, FlushTarget::kNo);
    EXPECT_EQ(Record(), FormatRecord(newer));
    EXPECT_FALSE(Sandbox::Exists(path_ + ".bnw.tmp"));
}

// A periodic save that copied a task just before it completed (or was removed) must not bring the
// deleted record back: the finished file would come back as a paused task at the next start.
TEST_F(RecordOrderTest, ASaveCopiedBeforeTheRecordWasDeletedDoesNotBringItBack)
{
    const RecordData before_completion = Copy(9);
    WriteRecord(*state_, Copy(5), FlushTarget::kNo);
    DeleteRecordOfCompleted(*state_, path_);
    WriteRecord(*state_, before_completion, FlushTarget::kNo);
    EXPECT_FALSE(Sandbox::Exists(path_ + ".bnw"));
    EXPECT_EQ(Sandbox::ReadFile(path_), "0123456789");

    const RecordData before_remove = Copy(3);
    DeleteFilesOfPath(*state_, path_);
    WriteRecord(*state_, before_remove, FlushTarget::kNo);
    EXPECT_FALSE(Sandbox::Exists(path_ + ".bnw"));
    EXPECT_FALSE(Sandbox::Exists(path_ + ".bnw.tmp"));
    EXPECT_FALSE(Sandbox::Exists(path_));

    // A new attempt's copies are newer than the deletion and are written again.
    sandbox_.WriteFile("a.bin", "0123456789");
    const RecordData later = Copy(1);
    WriteRecord(*state_, later, FlushTarget::kNo);
    EXPECT_EQ(Record(), FormatRecord(later));
}

} // namespace
} // namespace engine
