#include "engine/transfer.h"

#include "engine/probe.h"
#include "engine/rate_limiter.h"
#include "engine/records.h"
#include "platform/http.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace engine
{
namespace
{

constexpr const char* kCannotCreateTarget = "无法创建目标文件（磁盘或权限问题）";
constexpr const char* kCannotCreateSegmentThread = "无法创建分段线程";
constexpr const char* kSegmentCannotOpenTarget = "分段打开目标文件失败";
constexpr const char* kSegmentCannotInitHttp = "分段初始化 WinHTTP 失败";
constexpr const char* kSegmentRequestFailed = "分段请求失败";
constexpr const char* kDiskWriteFailed = "写盘失败（磁盘可能已满）";
constexpr const char* kSegmentsIncomplete = "分段未全部完成";

std::string NotRangedMessage(int status)
{
    return "服务器未按 Range 返回（HTTP " + std::to_string(status) + "）";
}

// Marks the attempt failed with `message` (a later failing segment replaces an earlier one's) and
// makes every other segment of the task stop.
void FailSegment(DownloadEngine::State& engine, DownloadTask& task, std::string message)
{
    {
        std::scoped_lock lock(engine.table_lock);
        task.segment_failed = true;
        task.error = std::move(message);
    }
    task.stop_event.Set();
}

bool Interrupted(const DownloadTask& task)
{
    return task.pause_event.IsSet() || task.stop_event.IsSet();
}

// A plan from an earlier attempt or a record is kept only when it fits the size: a range past the
// end would grow the file, and progress beyond a range would claim bytes that were never written.
bool PlanFits(const DownloadTask& task)
{
    if (task.segment_count < 1 || task.segment_count > kMaxSegments)
        return false;
    for (std::int32_t i = 0; i < task.segment_count; ++i)
    {
        const Segment& s = task.segment[i];
        if (s.start > s.end || s.end >= task.size || s.done > s.end - s.start + 1)
            return false;
    }
    return true;
}

void ApplyPlanLocked(DownloadTask& task, const SegmentPlan& plan)
{
    task.segment_count = plan.count;
    task.segment = plan.segment;
    task.done = 0;
}

// Writes `bytes` at `offset` completely; false on any error (a short write means the disk is full).
bool WriteAll(int fd, const char* bytes, std::size_t length, std::uint64_t offset)
{
    while (length > 0)
    {
        const ssize_t written = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

// Gathers one segment's body into 64 KiB blocks; each block goes through the limiter, is written
// and is then counted. Runs on the segment's thread inside the HTTP layer's callback.
class SegmentSink final : public platform::HttpBodySink
{
public:
    enum class Stop
    {
        kNone,
        kComplete,    // the segment's last byte is written; anything after it is not ours
        kRefused,     // wrong status or Content-Range; nothing was written
        kWriteFailed, // already reported
        kInterrupted, // pause, remove or engine stop
    };

    SegmentSink(DownloadEngine::State& engine, DownloadTask& task, int index, int fd, std::uint64_t pos,
                std::uint64_t end, bool accepts_whole_body, const platform::HttpSession& session)
        : engine_(engine), task_(task), index_(index), fd_(fd), pos_(pos), end_(end),
          accepts_whole_body_(accepts_whole_body), session_(session),
          buffer_(std::make_unique<char[]>(kSegmentBlockBytes))
    {
    }

    platform::HttpSinkAction OnBodyChunk(int status, std::span<const char> bytes) noexcept override
    {
        if (!checked_)
        {
            checked_ = true;
            status_ = status;
            if (!Accepts(status))
            {
                stop_ = Stop::kRefused;
                return platform::HttpSinkAction::kStop;
            }
        }
        while (!bytes.empty())
        {
            const std::uint64_t left_in_segment = end_ - (pos_ + filled_) + 1;
            const std::size_t room =
                static_cast<std::size_t>(std::min<std::uint64_t>(left_in_segment, kSegmentBlockBytes - filled_));
            const std::size_t take = std::min(room, bytes.size());
            std::memcpy(buffer_.get() + filled_, bytes.data(), take);
            filled_ += take;
            bytes = bytes.subspan(take);
            if (filled_ == kSegmentBlockBytes || pos_ + filled_ > end_)
            {
                if (!Flush())
                    return platform::HttpSinkAction::kStop;
                if (pos_ > end_)
                {
                    stop_ = Stop::kComplete;
                    return platform::HttpSinkAction::kStop;
                }
                if (Interrupted(task_))
                {
                    stop_ = Stop::kInterrupted;
                    return platform::HttpSinkAction::kStop;
                }
            }
        }
        return platform::HttpSinkAction::kContinue;
    }

    // Writes what is left in the block after the exchange ended (body cut short, pause, stop).
    void FlushRest()
    {
        if (stop_ != Stop::kRefused && stop_ != Stop::kWriteFailed)
            (void)Flush();
    }

    [[nodiscard]] bool Checked() const { return checked_; }
    [[nodiscard]] Stop StopReason() const { return stop_; }
    [[nodiscard]] int Status() const { return status_; }

    // Whether an answer with `status` may be written at this segment's position.
    [[nodiscard]] bool Accepts(int status) const noexcept
    {
        if (status == 200)
            return accepts_whole_body_;
        if (status != 206)
            return false;
        // A 206 for other bytes than those asked for would be written at the wrong offset.
        try
        {
            std::uint64_t first = 0;
            return ParseContentRangeStart(session_.Header("Content-Range"), first) && first == pos_ + filled_;
        }
        catch (...)
        {
            return false;
        }
    }

private:
    bool Flush() noexcept
    {
        if (filled_ == 0)
            return true;
        ThrottleTransfer(engine_, task_, filled_);
        if (!WriteAll(fd_, buffer_.get(), filled_, pos_))
        {
            filled_ = 0;
            stop_ = Stop::kWriteFailed;
            try
            {
                FailSegment(engine_, task_, kDiskWriteFailed);
            }
            catch (...)
            {
                task_.stop_event.Set();
            }
            return false;
        }
        pos_ += filled_;
        {
            std::scoped_lock lock(engine_.table_lock);
            task_.segment[index_].done += filled_;
            task_.done += filled_;
        }
        filled_ = 0;
        return true;
    }

    DownloadEngine::State& engine_;
    DownloadTask& task_;
    const int index_;
    const int fd_;
    std::uint64_t pos_; // next byte of the file to write
    const std::uint64_t end_;
    const bool accepts_whole_body_;
    const platform::HttpSession& session_;
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    bool checked_ = false;
    int status_ = 0;
    Stop stop_ = Stop::kNone;
};

void RunSegment(DownloadEngine::State& engine, DownloadTask& task, int index)
{
    std::string url;
    std::string path;
    std::string validator;
    Segment segment;
    std::int32_t segment_count = 0;
    {
        std::scoped_lock lock(engine.table_lock);
        url = task.url;
        path = task.path;
        // Without an ETag, Last-Modified still lets the server tell a replaced file from the old one.
        validator = !task.etag.empty() ? task.etag : task.last_modified;
        segment = task.segment[index];
        segment_count = task.segment_count;
    }
    const std::uint64_t pos = segment.start + segment.done;
    if (pos > segment.end)
        return;
    CrackedUrl cracked;
    if (!CrackUrl(url, cracked))
        return;
    if (Interrupted(task))
        return;

    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
    {
        FailSegment(engine, task, kSegmentCannotOpenTarget);
        return;
    }
    auto session = platform::HttpSession::Open();
    if (!session)
    {
        FailSegment(engine, task, kSegmentCannotInitHttp);
        return;
    }

    platform::HttpRequest request;
    request.secure = cracked.secure;
    request.host = std::move(cracked.host);
    request.port = cracked.port;
    request.request_path = std::move(cracked.request_path);
    request.headers.push_back("Range: bytes=" + std::to_string(pos) + "-" + std::to_string(segment.end));
    if (!validator.empty())
        request.headers.push_back("If-Range: " + validator);
    request.headers.push_back("Accept: */*");
    request.should_abort = [&task] { return Interrupted(task); };

    const bool accepts_whole_body = segment_count == 1 && segment.start == 0 && segment.done == 0;
    SegmentSink sink(engine, task, index, fd.Get(), pos, segment.end, accepts_whole_body, *session);
    const platform::HttpResult result = session->Perform(request, sink);
    sink.FlushRest();

    switch (sink.StopReason())
    {
    case SegmentSink::Stop::kRefused:
        FailSegment(engine, task, NotRangedMessage(sink.Status()));
        return;
    case SegmentSink::Stop::kWriteFailed:
    case SegmentSink::Stop::kComplete:
    case SegmentSink::Stop::kInterrupted:
        return;
    case SegmentSink::Stop::kNone:
        break;
    }
    if (!result.Exchanged())
    {
        // Our own abort before any answer is a pause or stop, not a failure.
        if (result.end != platform::HttpEnd::kAborted)
            FailSegment(engine, task, kSegmentRequestFailed);
        return;
    }
    // An answer without a body never reached the sink; its status still decides.
    if (!sink.Checked() && !sink.Accepts(result.status))
        FailSegment(engine, task, NotRangedMessage(result.status));
    // Otherwise the body ended (whole, cut short or timed out): the sums decide.
}

} // namespace

int PlannedSegmentCount(std::uint64_t size)
{
    if (size < kFourSegmentsFrom)
        return 1;
    if (size < kSixSegmentsFrom)
        return 4;
    return 6;
}

SegmentPlan BuildSegmentPlan(std::uint64_t size, std::int32_t count)
{
    SegmentPlan plan;
    plan.count = count;
    const auto n = static_cast<std::uint64_t>(count);
    // size × i / n without overflow: size = q × n + r, and r × i < n².
    const auto boundary = [size, n](std::uint64_t i) { return (size / n) * i + (size % n) * i / n; };
    for (std::int32_t i = 0; i < count; ++i)
    {
        const auto k = static_cast<std::uint64_t>(i);
        const std::uint64_t next = boundary(k + 1);
        plan.segment[i] = Segment{.start = boundary(k), .end = next == 0 ? 0 : next - 1, .done = 0};
    }
    return plan;
}

void SegmentThread(DownloadEngine::State& engine, DownloadTask& task, int index) noexcept
{
    try
    {
        RunSegment(engine, task, index);
    }
    catch (...)
    {
        try
        {
            FailSegment(engine, task, kSegmentRequestFailed);
        }
        catch (...)
        {
            task.stop_event.Set();
        }
    }
}

TransferOutcome Transfer(DownloadEngine::State& engine, DownloadTask& task)
{
    std::string path;
    std::uint64_t size = 0;
    {
        std::scoped_lock lock(engine.table_lock);
        path = task.path;
        size = task.size;
    }

    {
        platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd)
        {
            std::scoped_lock lock(engine.table_lock);
            task.error = kCannotCreateTarget;
            return TransferOutcome::kFailed;
        }
        // Exactly `size` bytes on every attempt: earlier bytes up to it stay, a larger old file is cut.
        (void)::ftruncate(fd.Get(), static_cast<off_t>(size));
        // Reserve the blocks too, so the segments' writes do not fragment the file and a full disk
        // shows early. File systems without it keep the length alone; other failures show in the writes.
        if (size > 0)
            (void)::fallocate(fd.Get(), 0, 0, static_cast<off_t>(size));
    }

    std::int32_t segment_count = 0;
    {
        std::scoped_lock lock(engine.table_lock);
        if (!task.range)
            ApplyPlanLocked(task, BuildSegmentPlan(task.size, 1));
        else if (task.segment_count == 0 || !PlanFits(task))
            ApplyPlanLocked(task, BuildSegmentPlan(task.size, PlannedSegmentCount(task.size)));
        segment_count = task.segment_count;
        task.state = TaskState::kDownloading;
        task.error.clear();
        task.segment_failed = false;
    }
    // Before any segment writes: a crash from here on leaves a record holding this plan, and the
    // pre-sized file is on disk before the record that describes it.
    SaveRecord(engine, task, FlushTarget::kYes);

    std::array<std::thread, kMaxSegments> threads;
    for (std::int32_t i = 0; i < segment_count; ++i)
    {
        try
        {
            threads[i] = std::thread(&SegmentThread, std::ref(engine), std::ref(task), i);
        }
        catch (...)
        {
            FailSegment(engine, task, kCannotCreateSegmentThread);
            break;
        }
    }
    for (auto& thread : threads)
        if (thread.joinable())
            thread.join();

    std::scoped_lock lock(engine.table_lock);
    std::uint64_t sum = 0;
    std::uint64_t total = 0;
    for (std::int32_t i = 0; i < task.segment_count; ++i)
    {
        const Segment& s = task.segment[i];
        sum += s.done;
        if (s.end >= s.start)
            total += s.end - s.start + 1;
    }
    task.done = sum;
    if (task.canceled)
        return TransferOutcome::kCanceled;
    if (task.pause_event.IsSet())
        return TransferOutcome::kPaused;
    if (task.segment_failed)
        return TransferOutcome::kFailed;
    if (sum >= total || sum >= task.size)
        return TransferOutcome::kCompleted;
    if (task.error.empty())
        task.error = kSegmentsIncomplete;
    return TransferOutcome::kFailed;
}

} // namespace engine
