#include "engine/transfer.h"

#include "engine/probe.h"
#include "engine/rate_limiter.h"
#include "engine/records.h"
#include "engine/work_stealing.h"
#include "platform/http.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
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

// A broken connection is tried again this many times, waiting unit, 2 × unit … 16 × unit.
constexpr int kMaxReconnects = 5;
// How often the transfer looks at its connections' rates while they run.
constexpr auto kSampleEvery = std::chrono::milliseconds(100);
// A connection younger than this has no rate yet.
constexpr auto kRateWarmUp = std::chrono::milliseconds(300);

using Clock = std::chrono::steady_clock;

std::uint64_t NowMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// What the transfer and one segment thread share about that slot's connection.
struct SlotControl
{
    std::atomic<bool> finished{false};
    std::atomic<bool> yield{false};   // set by the transfer: end the connection, the range is taken over
    std::atomic<bool> waiting{false}; // between two connections
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> last_byte_ms{0};
};

// Wakes the transfer when a segment thread ends.
class SlotBoard
{
public:
    void Finished(SlotControl& control)
    {
        {
            std::scoped_lock lock(mutex_);
            control.finished.store(true);
            ++changes_;
        }
        cv_.notify_all();
    }
    void WaitForChange(std::chrono::milliseconds budget)
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t seen = seen_;
        cv_.wait_for(lock, budget, [&] { return changes_ != seen; });
        seen_ = changes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t changes_ = 0; // guarded by mutex_
    std::uint64_t seen_ = 0;    // guarded by mutex_
};

std::string NotRangedMessage(int status)
{
    return "服务器未按 Range 返回（HTTP " + std::to_string(status) + "）";
}

// Marks the attempt failed with `message` (a later failing segment replaces an earlier one's) and
// makes every other segment of the task stop.
void FailSegment(DownloadEngine::State& engine, DownloadTask& task, std::string message, std::string detail = {})
{
    {
        std::scoped_lock lock(engine.table_lock);
        task.segment_failed = true;
        task.error = std::move(message);
        task.error_detail = std::move(detail);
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
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd)
        GiveBackUnwritten(engine, task, fd.Get());
}

void ApplyPlanLocked(DownloadTask& task, const SegmentPlan& plan)
{
    task.segment_count = plan.count;
    task.segment = plan.segment;
    task.done = 0;
}

// The open range's body ended whole: the file is what arrived (an earlier, longer try of this
// attempt may have left bytes past it), and the task's size says so.
void CloseOpenRange(DownloadEngine::State& engine, DownloadTask& task, int index, int fd)
{
    std::uint64_t arrived = 0;
    {
        std::scoped_lock lock(engine.table_lock);
        arrived = task.segment[index].done;
        task.size = arrived;
        task.done = arrived;
        if (arrived == 0)
        {
            task.segment_count = 0;
            task.segment.Clear();
        }
        else
        {
            task.segment.Writable()[index].end = arrived - 1;
        }
    }
    (void)::ftruncate(fd, static_cast<off_t>(arrived));
}

// Writes `bytes` at `offset` completely; false on any error (a short write means the disk is full).
bool WriteAllAt(int fd, const char* bytes, std::size_t length, std::uint64_t offset)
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

    SegmentSink(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control, int fd,
                std::uint64_t pos, std::uint64_t end, bool accepts_whole_body, const platform::HttpSession& session)
        : engine_(engine), task_(task), index_(index), control_(control), fd_(fd), pos_(pos), end_(end),
          accepts_whole_body_(accepts_whole_body), session_(session),
          buffer_(std::make_unique<char[]>(kSegmentBlockBytes))
    {
    }

    platform::HttpSinkAction OnBodyChunk(int status, std::span<const char> bytes) noexcept override
    {
        control_.last_byte_ms.store(NowMs());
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
    [[nodiscard]] bool Written() const { return written_ > 0; }
    [[nodiscard]] bool RangeDone() const { return pos_ > end_; }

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
        if (!WriteAllAt(fd_, buffer_.get(), filled_, pos_))
        {
            filled_ = 0;
            stop_ = Stop::kWriteFailed;
            try
            {
                FailSegment(engine_, task_, kDiskWriteFailed, std::strerror(errno));
            }
            catch (...)
            {
                task_.stop_event.Set();
            }
            return false;
        }
        pos_ += filled_;
        written_ += filled_;
        control_.received.fetch_add(filled_);
        {
            std::scoped_lock lock(engine_.table_lock);
            task_.segment.Writable()[index_].done += filled_;
            task_.done += filled_;
            // The range may have been cut to hand its tail to another connection; the cut always
            // lies past the next block, so nothing written here belongs to the other connection.
            end_ = task_.segment[index_].end;
        }
        filled_ = 0;
        return true;
    }

    DownloadEngine::State& engine_;
    DownloadTask& task_;
    const int index_;
    SlotControl& control_;
    const int fd_;
    std::uint64_t pos_; // next byte of the file to write
    std::uint64_t end_; // last byte of the range, as last read from the table
    const bool accepts_whole_body_;
    const platform::HttpSession& session_;
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    std::uint64_t written_ = 0;
    bool checked_ = false;
    int status_ = 0;
    Stop stop_ = Stop::kNone;
};

// Answers worth another connection: the server is overloaded or failing for now.
bool RetryableStatus(int status)
{
    return status == 429 || (status >= 500 && status <= 599);
}

// Retry-After in seconds; -1 when absent or a date (the backoff then decides).
int RetryAfterSeconds(const platform::HttpSession& session)
{
    const std::string value = session.Header("Retry-After");
    int seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 0)
        return -1;
    return seconds;
}

// How one connection of a segment ended.
struct Attempt
{
    enum Kind
    {
        kRangeDone, // nothing left in the range
        kEnded,     // interrupted, or a failure already reported
        kYielded,   // the transfer took the range over
        kRetry,     // worth another connection
    } kind = kEnded;
    std::string message; // for the task when the retries run out; empty: the sums decide
    std::string detail;
    int retry_after_s = -1;
    bool progressed = false;

    static Attempt Of(Kind kind)
    {
        Attempt attempt;
        attempt.kind = kind;
        return attempt;
    }
    static Attempt Retry(std::string message, std::string detail, int retry_after_s, bool progressed)
    {
        Attempt attempt;
        attempt.kind = kRetry;
        attempt.message = std::move(message);
        attempt.detail = std::move(detail);
        attempt.retry_after_s = retry_after_s;
        attempt.progressed = progressed;
        return attempt;
    }
};

struct SegmentContext
{
    DownloadEngine::State& engine;
    DownloadTask& task;
    int index;
    SlotControl& control;
    CrackedUrl& cracked;    // where the range is asked; the link as added until a redirect is known
    std::string& validator; // sent as If-Range; empty: none
    int fd;
    bool& resolved; // the link was already followed once without Range
};

platform::HttpRequest RequestFor(const SegmentContext& c)
{
    platform::HttpRequest request;
    request.secure = c.cracked.secure;
    request.host = c.cracked.host;
    request.port = c.cracked.port;
    request.request_path = c.cracked.request_path;
    request.should_abort = [&c] { return Interrupted(c.task) || c.control.yield.load(); };
    return request;
}

// Some servers apply a request's Range to their own redirect (webfsd answers 400 when the range does
// not fit the few bytes of its redirect body), so a range refused outright on a link that redirects
// is asked again where the link leads. True when the link led elsewhere; the segment then asks there.
bool FollowLinkWithoutRange(const SegmentContext& c)
{
    c.resolved = true;
    auto session = platform::HttpSession::Open();
    if (!session)
        return false;
    platform::HttpRequest request = RequestFor(c);
    request.headers = {"Accept: */*"};
    platform::StopAtFirstChunkSink sink;
    const platform::HttpResult result = session->Perform(request, sink);
    CrackedUrl target;
    if (!result.Exchanged() || result.final_url.empty() || !CrackUrl(result.final_url, target))
        return false;
    c.cracked = std::move(target);
    return true;
}

std::string_view OpaqueTag(std::string_view etag)
{
    return etag.starts_with("W/") ? etag.substr(2) : etag;
}

// A 200 to a range asked with If-Range says the server did not take the validator. When that 200
// still names the file being fetched (its length, and the same ETag, weak or strong, or without
// ETags the same Last-Modified), the server found the validator too weak rather than the file
// changed: Apache marks the ETag of a file written within the last second weak, and takes no date
// for a file time with fractions of a second. The next connection then asks with the answer's
// strong ETag, or without If-Range. False: the file changed.
bool SameFileWeakValidator(const SegmentContext& c, const platform::HttpSession& session)
{
    const std::string etag = session.Header("ETag");
    const std::string last_modified = session.Header("Last-Modified");
    const std::int64_t length = session.ContentLength();
    std::scoped_lock lock(c.engine.table_lock);
    if (length < 0 || static_cast<std::uint64_t>(length) != c.task.size)
        return false;
    const bool same_tag = !c.task.etag.empty() && !etag.empty() && OpaqueTag(c.task.etag.str()) == OpaqueTag(etag);
    const bool same_date = c.task.etag.empty() && etag.empty() && !c.task.last_modified.empty() &&
                           c.task.last_modified.str() == last_modified;
    if (!same_tag && !same_date)
        return false;
    if (same_tag && !etag.starts_with("W/") && etag != c.validator)
    {
        c.task.etag = std::string_view(etag);
        c.validator = etag;
    }
    else
    {
        c.validator.clear();
    }
    return true;
}

Attempt RefusedStatus(const SegmentContext& c, const platform::HttpSession& session, int status, bool progressed,
                      bool sent_if_range)
{
    if (RetryableStatus(status))
        return Attempt::Retry(NotRangedMessage(status), "", RetryAfterSeconds(session), progressed);
    if (status == 200 && sent_if_range && SameFileWeakValidator(c, session))
        return Attempt::Retry(NotRangedMessage(status), "", -1, progressed);
    if ((status == 400 || status == 416) && !c.resolved && FollowLinkWithoutRange(c))
        return Attempt::Retry(NotRangedMessage(status), "", 0, progressed);
    // A 200 here means the file changed (If-Range) or ranges are refused; a 4xx will not get better.
    FailSegment(c.engine, c.task, NotRangedMessage(status));
    return Attempt::Of(Attempt::kEnded);
}

// One connection for what is left of the segment.
Attempt FetchOnce(const SegmentContext& c)
{
    Segment segment;
    std::int32_t segment_count = 0;
    {
        std::scoped_lock lock(c.engine.table_lock);
        segment = c.task.segment[c.index];
        segment_count = c.task.segment_count;
    }
    const std::uint64_t pos = segment.start + segment.done;
    if (pos > segment.end)
        return Attempt::Of(Attempt::kRangeDone);
    auto session = platform::HttpSession::Open();
    if (!session)
    {
        FailSegment(c.engine, c.task, kSegmentCannotInitHttp);
        return Attempt::Of(Attempt::kEnded);
    }

    platform::HttpRequest request = RequestFor(c);
    const bool open_range = segment.end == kOpenEnd;
    const bool sent_if_range = !open_range && !c.validator.empty();
    if (!open_range)
    {
        request.headers.push_back("Range: bytes=" + std::to_string(pos) + "-" + std::to_string(segment.end));
        if (sent_if_range)
            request.headers.push_back("If-Range: " + c.validator);
    }
    request.headers.push_back("Accept: */*");

    c.control.last_byte_ms.store(NowMs());
    const bool accepts_whole_body = segment_count == 1 && segment.start == 0 && segment.done == 0;
    SegmentSink sink(c.engine, c.task, c.index, c.control, c.fd, pos, segment.end, accepts_whole_body, *session);
    const platform::HttpResult result = session->Perform(request, sink);
    sink.FlushRest();

    switch (sink.StopReason())
    {
    case SegmentSink::Stop::kRefused:
        return RefusedStatus(c, *session, sink.Status(), false, sent_if_range);
    case SegmentSink::Stop::kComplete:
        return Attempt::Of(Attempt::kRangeDone);
    case SegmentSink::Stop::kWriteFailed:
    case SegmentSink::Stop::kInterrupted:
        return Attempt::Of(Attempt::kEnded);
    case SegmentSink::Stop::kNone:
        break;
    }
    if (sink.RangeDone())
        return Attempt::Of(Attempt::kRangeDone);
    if (result.end == platform::HttpEnd::kAborted)
        return Attempt::Of(c.control.yield.load() ? Attempt::kYielded : Attempt::kEnded);
    if (!result.Exchanged())
    {
        const std::string detail = platform::DescribeFailure(result);
        // An untrusted certificate or a request we could not even build stays as it is.
        if (result.end == platform::HttpEnd::kInvalidRequest || result.cause == platform::HttpCause::kCertificate)
        {
            FailSegment(c.engine, c.task, kSegmentRequestFailed, detail);
            return Attempt::Of(Attempt::kEnded);
        }
        return Attempt::Retry(kSegmentRequestFailed, detail, -1, false);
    }
    // An answer without a body never reached the sink; its status still decides.
    if (!sink.Checked() && !sink.Accepts(result.status))
        return RefusedStatus(c, *session, result.status, false, sent_if_range);
    if (open_range && result.end == platform::HttpEnd::kComplete)
    {
        CloseOpenRange(c.engine, c.task, c.index, c.fd);
        return Attempt::Of(Attempt::kRangeDone);
    }
    // The body ended before the range did (cut, stalled or short): go on from where it stopped.
    return Attempt::Retry("", result.end == platform::HttpEnd::kFailed ? platform::DescribeFailure(result) : "", -1,
                          sink.Written());
}

// Waits unless the task is paused or stopped meanwhile; false then.
bool WaitUnlessInterrupted(const DownloadTask& task, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline)
    {
        if (Interrupted(task))
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50)));
    }
    return !Interrupted(task);
}

void RunSegment(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control)
{
    std::string url;
    std::string path;
    std::string validator;
    {
        std::scoped_lock lock(engine.table_lock);
        url = task.url;
        path = task.path;
        // A weak ETag only says the content is equivalent, and a server must answer a weak If-Range
        // with the whole file; Last-Modified still lets it tell a replaced file from the old one.
        validator = !task.etag.empty() && !task.etag.str().starts_with("W/") ? task.etag : task.last_modified;
    }
    CrackedUrl cracked;
    if (!CrackUrl(url, cracked))
        return;
    if (Interrupted(task))
        return;
    {
        std::scoped_lock lock(engine.table_lock);
        const Segment& segment = task.segment[index];
        if (segment.start + segment.done > segment.end)
            return;
    }
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
    {
        FailSegment(engine, task, kSegmentCannotOpenTarget, std::strerror(errno));
        return;
    }

    bool resolved = false;
    const SegmentContext context{engine, task, index, control, cracked, validator, fd.Get(), resolved};
    const DownloadEngine::State::TransferTuning& tuning = engine.transfer_tuning;
    int failures = 0;
    for (;;)
    {
        Attempt attempt = FetchOnce(context);
        if (attempt.kind != Attempt::kRetry)
            return;
        {
            // A server without ranges can only send the file again from its first byte.
            std::scoped_lock lock(engine.table_lock);
            if (!task.range)
            {
                task.done -= std::min(task.done, task.segment[index].done);
                task.segment.Writable()[index].done = 0;
                // Nothing it moved is kept, so a stream cut every time must not be retried forever.
                attempt.progressed = false;
            }
        }
        // A connection that moved bytes before it broke is simply picked up again; only
        // connections that get nowhere count against the limit and wait longer each time.
        if (attempt.progressed)
        {
            failures = 0;
            continue;
        }
        if (++failures > kMaxReconnects)
        {
            std::scoped_lock lock(engine.table_lock);
            if (!attempt.message.empty())
            {
                task.segment_failed = true;
                task.error = std::move(attempt.message);
            }
            task.error_detail = std::move(attempt.detail);
            if (task.segment_failed)
                task.stop_event.Set();
            return;
        }
        const int unit = tuning.reconnect_wait_unit_ms;
        const int longest = unit << (kMaxReconnects - 1);
        int wait = unit << (failures - 1);
        if (attempt.retry_after_s >= 0)
            wait = static_cast<int>(std::min<std::int64_t>(std::int64_t{attempt.retry_after_s} * 1000, longest));
        control.waiting.store(true);
        const bool go_on = WaitUnlessInterrupted(task, std::chrono::milliseconds(wait));
        control.waiting.store(false);
        if (!go_on)
            return;
    }
}

void RunSegmentThread(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control,
                      SlotBoard& board) noexcept
{
    try
    {
        RunSegment(engine, task, index, control);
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
    board.Finished(control);
}

// Runs the segments of one attempt and moves work between their connections until all have ended.
class SegmentRunner
{
public:
    SegmentRunner(DownloadEngine::State& engine, DownloadTask& task) : engine_(engine), task_(task) {}
    ~SegmentRunner()
    {
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

    void Run(std::int32_t segment_count)
    {
        for (std::int32_t i = 0; i < segment_count; ++i)
        {
            if (!HasWork(i))
                continue;
            if (!Launch(i))
                break;
            ++budget_;
        }
        for (;;)
        {
            board_.WaitForChange(kSampleEvery);
            Reap();
            if (running_ == 0)
                return;
            if (Interrupted(task_) || Failed() || Limited())
                continue;
            Sample();
            while (running_ < budget_ && SplitOnce())
            {
            }
            if (running_ < budget_)
                TakeOverStalled();
            else
                ReplaceSlow();
        }
    }

private:
    bool HasWork(int i)
    {
        std::scoped_lock lock(engine_.table_lock);
        const Segment& s = task_.segment[i];
        return s.start + s.done <= s.end;
    }

    bool Failed()
    {
        std::scoped_lock lock(engine_.table_lock);
        return task_.segment_failed;
    }

    // Under a rate limit the limit sets the pace, not the connections.
    bool Limited() { return engine_.limiter.Limit() != 0; }

    bool Launch(int i)
    {
        SlotControl& control = control_[i];
        control.finished.store(false);
        control.yield.store(false);
        control.waiting.store(false);
        control.received.store(0);
        control.last_byte_ms.store(NowMs());
        rates_[i] = SlotRate{.running = true};
        started_[i] = Clock::now();
        sampled_[i] = 0;
        try
        {
            threads_[i] = std::thread(&RunSegmentThread, std::ref(engine_), std::ref(task_), i, std::ref(control),
                                      std::ref(board_));
        }
        catch (...)
        {
            rates_[i].running = false;
            FailSegment(engine_, task_, kCannotCreateSegmentThread);
            return false;
        }
        ++running_;
        return true;
    }

    // Joins the threads that ended; a range given up for a take-over starts again on a new connection.
    void Reap()
    {
        for (int i = 0; i < kMaxSegments; ++i)
        {
            if (!threads_[i].joinable() || !control_[i].finished.load())
                continue;
            threads_[i].join();
            rates_[i].running = false;
            --running_;
            // A connection that finished before it was measured still tells how fast the server can go.
            const double age = std::chrono::duration<double>(Clock::now() - started_[i]).count();
            if (!rates_[i].measured && age > 0.01 && control_[i].received.load() > 0)
            {
                rates_[i].measured = true;
                rates_[i].bytes_per_second = static_cast<double>(control_[i].received.load()) / age;
            }
            if (control_[i].yield.load() && !Interrupted(task_) && !Failed() && HasWork(i))
                (void)Launch(i);
        }
    }

    void Sample()
    {
        const auto now = Clock::now();
        for (int i = 0; i < kMaxSegments; ++i)
        {
            if (!rates_[i].running)
                continue;
            const std::uint64_t received = control_[i].received.load();
            const double age = std::chrono::duration<double>(now - started_[i]).count();
            if (!rates_[i].measured)
            {
                if (now - started_[i] < kRateWarmUp)
                    continue;
                rates_[i].measured = true;
                rates_[i].bytes_per_second = static_cast<double>(received) / age;
            }
            else
            {
                const double since = std::chrono::duration<double>(now - last_sample_).count();
                if (since <= 0)
                    continue;
                const double recent = static_cast<double>(received - sampled_[i]) / since;
                rates_[i].bytes_per_second = (rates_[i].bytes_per_second + recent) / 2;
            }
            sampled_[i] = received;
        }
        last_sample_ = now;
    }

    bool SplitOnce()
    {
        int slot = -1;
        {
            std::scoped_lock lock(engine_.table_lock);
            const Split split = ChooseSplit(task_.segment, task_.segment_count, rates_);
            if (split.victim < 0)
                return false;
            std::int32_t count = task_.segment_count;
            slot = FreeSlot(task_.segment.Writable(), count, rates_);
            if (slot < 0)
                return false;
            task_.segment_count = count;
            Segment& victim = task_.segment.Writable()[split.victim];
            task_.segment.Writable()[slot] = Segment{.start = split.at, .end = victim.end, .done = 0};
            victim.end = split.at - 1;
        }
        return Launch(slot);
    }

    // A range whose connection has sent nothing for a while is handed to a new connection.
    void TakeOverStalled()
    {
        const std::uint64_t now = NowMs();
        const auto quiet = static_cast<std::uint64_t>(engine_.transfer_tuning.stall_takeover_ms);
        for (int i = 0; i < kMaxSegments; ++i)
        {
            SlotControl& control = control_[i];
            if (rates_[i].running && !control.waiting.load() && !control.yield.load() &&
                now - control.last_byte_ms.load() >= quiet)
            {
                control.yield.store(true);
                return;
            }
        }
    }

    // A connection far slower than the others is opened again from its offset: a fresh connection
    // often takes another path or server, and if it is slow again, splits still share its work.
    // Twice per slot and attempt at most, so a server that is simply slow for one range is left be.
    void ReplaceSlow()
    {
        double fast = 0;
        for (int i = 0; i < kMaxSegments; ++i)
            if (rates_[i].measured)
                fast = std::max(fast, rates_[i].bytes_per_second);
        for (int i = 0; i < kMaxSegments; ++i)
        {
            SlotControl& control = control_[i];
            if (!rates_[i].running || !rates_[i].measured || replaced_[i] >= kMaxReplacements ||
                control.waiting.load() || control.yield.load() || rates_[i].bytes_per_second * kSlowFactor >= fast ||
                Remaining(i) < kSmallestShareBytes)
                continue;
            ++replaced_[i];
            control.yield.store(true);
            return;
        }
    }

    std::uint64_t Remaining(int i)
    {
        std::scoped_lock lock(engine_.table_lock);
        const Segment& s = task_.segment[i];
        return s.start + s.done > s.end ? 0 : s.end - (s.start + s.done) + 1;
    }

    static constexpr int kMaxReplacements = 2;
    static constexpr double kSlowFactor = 4; // slower than a quarter of the fastest

    DownloadEngine::State& engine_;
    DownloadTask& task_;
    std::array<int, kMaxSegments> replaced_{};
    SlotBoard board_;
    std::array<SlotControl, kMaxSegments> control_{};
    std::array<std::thread, kMaxSegments> threads_{};
    std::array<SlotRate, kMaxSegments> rates_{};
    std::array<Clock::time_point, kMaxSegments> started_{};
    std::array<std::uint64_t, kMaxSegments> sampled_{};
    Clock::time_point last_sample_ = Clock::now();
    int running_ = 0;
    int budget_ = 0; // connections at the start; moving work never opens more
};

} // namespace

bool LengthUnknownLocked(const DownloadTask& task)
{
    return task.size == 0 && !task.range && task.segment_count == 1 && task.segment[0].start == 0 &&
           task.segment[0].end == kOpenEnd;
}

void PlanOpenEndedLocked(DownloadTask& task)
{
    SegmentPlan plan;
    plan.count = 1;
    plan.segment[0] = Segment{.start = 0, .end = kOpenEnd, .done = 0};
    task.size = 0;
    task.range = false;
    ApplyPlanLocked(task, plan);
}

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
    SlotControl control;
    SlotBoard board;
    RunSegmentThread(engine, task, index, control, board);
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
        // Never through a link: the target must stay inside the download folder, whatever was put there.
        platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd)
        {
            const int why = errno;
            std::scoped_lock lock(engine.table_lock);
            task.error = kCannotCreateTarget;
            task.error_detail = std::strerror(why);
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
        if (LengthUnknownLocked(task))
            PlanOpenEndedLocked(task); // from byte 0 again: nothing says the earlier bytes still fit
        else if (task.size == 0)
            ApplyPlanLocked(task, SegmentPlan{}); // an empty file: nothing to fetch, complete at once
        else if (!task.range)
            ApplyPlanLocked(task, BuildSegmentPlan(task.size, 1));
        else if (task.segment_count == 0 || !PlanFits(task))
            ApplyPlanLocked(task, BuildSegmentPlan(task.size, PlannedSegmentCount(task.size)));
        segment_count = task.segment_count;
        engine.table.SetStateLocked(task, TaskState::kDownloading);
        task.error.clear();
        task.error_detail.clear();
        task.segment_failed = false;
    }
    // Before any segment writes: a crash from here on leaves a record holding this plan, and the
    // pre-sized file is on disk before the record that describes it.
    SaveRecord(engine, task, FlushTarget::kYes);

    {
        SegmentRunner runner(engine, task);
        runner.Run(segment_count);
    }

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
    // A range still open never arrived whole, whatever it counts.
    if (!LengthUnknownLocked(task) && (sum >= total || sum >= task.size))
        return TransferOutcome::kCompleted;
    if (task.error.empty())
        task.error = kSegmentsIncomplete;
    return TransferOutcome::kFailed;
}

} // namespace engine
