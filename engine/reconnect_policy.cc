#include "engine/reconnect_policy.h"

#include "engine/block_sink.h"
#include "engine/probe.h"
#include "engine/transfer.h"
#include "engine/transfer_plan.h"
#include "platform/http.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>

namespace engine
{
namespace
{

Failure NotRanged(int status)
{
    return Failure::Status(FailureCause::kNotRanged, status);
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
    Failure failure = FailureCause::kNone; // for the task when the retries run out; kNone: the sums decide
    std::string detail;
    std::int64_t retry_after_s = -1;
    bool busy = false; // the server said so with its status
    bool progressed = false;

    static Attempt Of(Kind kind)
    {
        Attempt attempt;
        attempt.kind = kind;
        return attempt;
    }
    static Attempt Retry(const Failure& failure, std::string detail, std::int64_t retry_after_s, bool progressed)
    {
        Attempt attempt;
        attempt.kind = kRetry;
        attempt.failure = failure;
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
    const std::optional<Credentials>& login;
    const RequestHeaders& headers;
    // `cracked` names another host (or port, or scheme) than the link: what is bound to the link's
    // host (its login, an Authorization line) stays behind, as it does on a followed redirect.
    bool& elsewhere;
};

platform::HttpRequest RequestFor(const SegmentContext& c)
{
    platform::HttpRequest request;
    request.secure = c.cracked.secure;
    request.host = c.cracked.host;
    request.port = c.cracked.port;
    request.request_path = c.cracked.request_path;
    ApplyLogin(c.engine, c.elsewhere ? std::nullopt : c.login, request);
    ApplyRequestHeaders(c.headers, request);
    if (c.elsewhere)
        DropHostBoundHeaders(request);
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
    c.elsewhere = c.elsewhere || !SameOrigin(c.cracked, target);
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
    if (status == 401 || status == 407)
    {
        FailSegment(c.engine, c.task, Failure::Status(FailureCause::kAuthRequired, status));
        return Attempt::Of(Attempt::kEnded);
    }
    if (RetryableStatus(status))
    {
        Attempt attempt = Attempt::Retry(NotRanged(status), "", session.RetryAfterSeconds(), progressed);
        attempt.busy = true;
        return attempt;
    }
    if (status == 200 && sent_if_range && SameFileWeakValidator(c, session))
        return Attempt::Retry(NotRanged(status), "", -1, progressed);
    if ((status == 400 || status == 416) && !c.resolved && FollowLinkWithoutRange(c))
        return Attempt::Retry(NotRanged(status), "", 0, progressed);
    // A 200 here means the file changed (If-Range) or ranges are refused; a 4xx will not get better.
    FailSegment(c.engine, c.task, NotRanged(status));
    return Attempt::Of(Attempt::kEnded);
}

// One connection for what is left of the segment.
Attempt FetchOnce(const SegmentContext& c)
{
    Segment segment;
    std::int32_t segment_count = 0;
    FileVersion version;
    InOrderHasher* hasher = nullptr;
    {
        std::scoped_lock lock(c.engine.table_lock);
        segment = c.task.segment[c.index];
        segment_count = c.task.segment_count;
        version = FileVersion{.etag = c.task.etag, .last_modified = c.task.last_modified, .size = c.task.size};
        hasher = c.task.hasher;
    }
    const std::uint64_t pos = segment.start + segment.done;
    if (pos > segment.end)
        return Attempt::Of(Attempt::kRangeDone);
    auto session = platform::HttpSession::Open();
    if (!session)
    {
        FailSegment(c.engine, c.task, FailureCause::kSegmentSessionUnavailable);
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
    BlockSink sink(c.engine, c.task, c.index, c.control, c.fd, pos, segment.end, accepts_whole_body, *session,
                   std::move(version), hasher);
    const platform::HttpResult result = session->Perform(request, sink);
    sink.FlushRest();
    if (sink.PartCheck() == BlockSink::Part::kMismatch)
    {
        // The part arrived whole but not as the server hashed it: its bytes are not counted, and a
        // new connection fetches them again.
        {
            std::scoped_lock lock(c.engine.table_lock);
            Segment& s = c.task.segment.Writable()[c.index];
            const std::uint64_t back = std::min(s.done, sink.WrittenBytes());
            s.done -= back;
            c.task.done -= std::min(c.task.done, back);
        }
        if (hasher != nullptr)
            hasher->Discard();
        return Attempt::Retry(FailureCause::kChecksumMismatch, "", -1, false);
    }

    switch (sink.StopReason())
    {
    case BlockSink::Stop::kRefused:
        return RefusedStatus(c, *session, sink.Status(), false, sent_if_range);
    case BlockSink::Stop::kChanged:
        FailSegment(c.engine, c.task, FailureCause::kFileChanged, sink.ChangeDetail());
        return Attempt::Of(Attempt::kEnded);
    case BlockSink::Stop::kComplete:
        return Attempt::Of(Attempt::kRangeDone);
    case BlockSink::Stop::kWriteFailed:
    case BlockSink::Stop::kInterrupted:
        return Attempt::Of(Attempt::kEnded);
    case BlockSink::Stop::kNone:
        break;
    }
    if (sink.RangeDone())
        return Attempt::Of(Attempt::kRangeDone);
    if (result.end == platform::HttpEnd::kAborted)
        return Attempt::Of(c.control.yield.load() ? Attempt::kYielded : Attempt::kEnded);
    // An untrusted certificate, a request we could not even build or an answer that is unusable in
    // itself stays as it is when asked again.
    if (platform::CannotImprove(result))
    {
        const bool answered = result.Exchanged() && result.end != platform::HttpEnd::kInvalidRequest &&
                              result.cause != platform::HttpCause::kCertificate;
        FailSegment(c.engine, c.task, answered ? FailureCause::kBadReply : FailureCause::kSegmentRequestFailed,
                    platform::DescribeFailure(result));
        return Attempt::Of(Attempt::kEnded);
    }
    if (!result.Exchanged())
        return Attempt::Retry(FailureCause::kSegmentRequestFailed, platform::DescribeFailure(result), -1, false);
    // An answer without a body never reached the sink; its status still decides.
    if (!sink.Checked())
    {
        const BlockSink::Verdict verdict = sink.Check(result.status);
        if (verdict == BlockSink::Verdict::kChanged)
        {
            FailSegment(c.engine, c.task, FailureCause::kFileChanged, sink.ChangeDetail());
            return Attempt::Of(Attempt::kEnded);
        }
        if (verdict == BlockSink::Verdict::kRefuse)
            return RefusedStatus(c, *session, result.status, false, sent_if_range);
    }
    if (open_range && result.end == platform::HttpEnd::kComplete)
    {
        CloseOpenRange(c.engine, c.task, c.index, c.fd);
        return Attempt::Of(Attempt::kRangeDone);
    }
    // The body ended before the range did (cut, stalled or short): go on from where it stopped.
    return Attempt::Retry(FailureCause::kNone,
                          result.end == platform::HttpEnd::kFailed ? platform::DescribeFailure(result) : "", -1,
                          sink.Written());
}

void SetStatusText(DownloadEngine::State& engine, DownloadTask& task, std::string text)
{
    std::scoped_lock lock(engine.table_lock);
    task.status_text = std::move(text);
}

} // namespace

bool RetryableStatus(int status)
{
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::chrono::milliseconds RetryWait(int unit_ms, int failures, std::int64_t retry_after_s)
{
    if (retry_after_s >= 0)
        return std::chrono::milliseconds(std::min(retry_after_s, kLongestRetryAfterS) * 1000);
    return std::chrono::milliseconds(std::int64_t{unit_ms} << std::clamp(failures - 1, 0, kMaxReconnects - 1));
}

std::string BusyRetryText(std::int64_t seconds)
{
    return "服务器繁忙，" + std::to_string(seconds) + " 秒后重试";
}

bool WaitBeforeRetry(DownloadEngine::State& engine, DownloadTask& task, std::chrono::milliseconds wait, bool busy)
{
    const auto deadline = TransferClock::now() + wait;
    std::int64_t shown = -1;
    bool go_on = true;
    for (;;)
    {
        if (Interrupted(task))
        {
            go_on = false;
            break;
        }
        const auto left = deadline - TransferClock::now();
        if (left <= TransferClock::duration::zero())
            break;
        const std::int64_t seconds = (std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 999) / 1000;
        if (busy && seconds != shown)
        {
            shown = seconds;
            SetStatusText(engine, task, BusyRetryText(seconds));
        }
        std::this_thread::sleep_for(std::min<TransferClock::duration>(left, std::chrono::milliseconds(50)));
    }
    if (busy)
        SetStatusText(engine, task, {});
    return go_on;
}

void RunSegment(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control)
{
    std::string url;
    std::string path;
    std::string validator;
    std::optional<Credentials> login;
    RequestHeaders headers;
    {
        std::scoped_lock lock(engine.table_lock);
        url = task.url;
        if (task.login)
            login = *task.login;
        if (task.request_headers)
            headers = *task.request_headers;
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
        FailSegment(engine, task, FailureCause::kSegmentCannotOpenTarget, std::strerror(errno));
        return;
    }

    bool resolved = false;
    bool elsewhere = false;
    const SegmentContext context{engine,   task,     index, control, cracked,  validator,
                                 fd.Get(), resolved, login, headers, elsewhere};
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
            if (attempt.failure.cause != FailureCause::kNone)
            {
                task.segment_failed = true;
                TaskTable::NoteFailureLocked(task, attempt.failure, std::move(attempt.detail));
            }
            else
            {
                task.error_detail = std::move(attempt.detail);
            }
            if (task.segment_failed)
                task.stop_event.Set();
            return;
        }
        const std::chrono::milliseconds wait =
            RetryWait(tuning.reconnect_wait_unit_ms, failures, attempt.retry_after_s);
        control.waiting.store(true);
        const bool go_on = WaitBeforeRetry(engine, task, wait, attempt.busy);
        control.waiting.store(false);
        if (!go_on)
            return;
    }
}

} // namespace engine
