#include "engine/transfer.h"

#include "engine/probe.h"
#include "engine/rate_limiter.h"
#include "engine/records.h"
#include "platform/http.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

bool IsNoSpace(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

std::string SizeText(std::uint64_t bytes)
{
    constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits))
    {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

// Space promised to reservations still under way, per file system: tasks that check at the same
// moment must not both count the same free blocks (both would then fail half-way).
std::mutex g_pending_lock;
std::map<dev_t, std::uint64_t> g_pending; // guarded by g_pending_lock

// Whether the folder has room for the blocks the file still lacks to hold `size` bytes (what an
// earlier attempt reserved or wrote counts as held, what other tasks are reserving right now does
// not count as free). When it has, that room is booked in `booking` until the reservation is made.
// A folder whose free space cannot be read is given the benefit of the doubt: the writes still
// report a full disk.
class SpaceBooking
{
public:
    SpaceBooking() = default;
    SpaceBooking(const SpaceBooking&) = delete;
    SpaceBooking& operator=(const SpaceBooking&) = delete;
    ~SpaceBooking() { Release(); }

    bool Book(int fd, std::uint64_t size, std::uint64_t& needed, std::uint64_t& free)
    {
        Release();
        struct stat st
        {
        };
        struct statvfs vfs
        {
        };
        if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &vfs) != 0)
            return true;
        const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
        needed = size > held ? size - held : 0;
        free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        std::scoped_lock lock(g_pending_lock);
        std::uint64_t& pending = g_pending[st.st_dev];
        free = free > pending ? free - pending : 0;
        if (needed > free)
            return false;
        pending += needed;
        device_ = st.st_dev;
        booked_ = needed;
        return true;
    }

    void Release()
    {
        if (booked_ == 0)
            return;
        std::scoped_lock lock(g_pending_lock);
        g_pending[device_] -= booked_;
        booked_ = 0;
    }

private:
    dev_t device_ = 0;
    std::uint64_t booked_ = 0;
};

} // namespace

std::string NoSpaceMessage(std::uint64_t needed, std::uint64_t free)
{
    return "磁盘空间不足：还需要 " + SizeText(needed) + "，可用 " + SizeText(free);
}

void GiveBackUnwritten(DownloadEngine::State& engine, DownloadTask& task, int fd)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unwritten; // first byte, length
    std::uint64_t size = 0;
    {
        std::scoped_lock lock(engine.table_lock);
        size = task.size;
        if (task.range && task.segment_count > 0 && PlanFits(task))
        {
            for (std::int32_t i = 0; i < task.segment_count; ++i)
            {
                const Segment& s = task.segment[i];
                const std::uint64_t from = s.start + s.done;
                if (from <= s.end)
                    unwritten.emplace_back(from, s.end - from + 1);
            }
        }
        else
        {
            unwritten.emplace_back(0, size); // the next attempt starts this file over
        }
    }
    for (const auto& [from, length] : unwritten)
        if (length > 0)
            (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                              static_cast<off_t>(length));
}

namespace
{

// A task that failed on a full disk keeps its bytes but not the space it reserved for the rest:
// it may sit in error for long, and the user may need that space to make room.
void GiveBackAfterDiskFull(DownloadEngine::State& engine, DownloadTask& task, const std::string& path)
{
    bool disk_full = false;
    {
        std::scoped_lock lock(engine.table_lock);
        disk_full = task.segment_failed && task.error == kDiskWriteFailed && !task.canceled;
    }
    if (!disk_full)
        return;
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd)
        GiveBackUnwritten(engine, task, fd.Get());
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
        // Refused before anything is reserved: a server may announce any length.
        std::uint64_t needed = 0;
        std::uint64_t free = 0;
        SpaceBooking booking;
        if (!booking.Book(fd.Get(), size, needed, free))
        {
            std::scoped_lock lock(engine.table_lock);
            task.error = NoSpaceMessage(needed, free);
            return TransferOutcome::kFailed;
        }
        // Exactly `size` bytes on every attempt: earlier bytes up to it stay, a larger old file is cut.
        (void)::ftruncate(fd.Get(), static_cast<off_t>(size));
        // Reserve the blocks too, so the segments' writes do not fragment the file and a full disk
        // shows early. File systems without it keep the length alone; other failures show in the writes.
        if (size > 0 && ::fallocate(fd.Get(), 0, 0, static_cast<off_t>(size)) != 0 && IsNoSpace(errno))
        {
            // Others took the space since the check. Some file systems keep what they reserved
            // before failing: give back all but the bytes already fetched.
            GiveBackUnwritten(engine, task, fd.Get());
            (void)booking.Book(fd.Get(), size, needed, free);
            booking.Release();
            std::scoped_lock lock(engine.table_lock);
            task.error = NoSpaceMessage(needed, free);
            return TransferOutcome::kFailed;
        }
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

    GiveBackAfterDiskFull(engine, task, path);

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
