#include "engine/block_sink.h"

#include "common/i18n.h"
#include "engine/probe.h"
#include "engine/rate_limiter.h"
#include "engine/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace engine
{
namespace
{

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

std::uint64_t ContentLengthOf(const platform::HttpSession& session)
{
    const std::int64_t length = session.ContentLength();
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

std::string_view OpaqueTag(std::string_view etag)
{
    return etag.starts_with("W/") ? etag.substr(2) : etag;
}

// How an answer differs from the version being fetched; empty when it names the same one. Only
// what both sides state is compared: an answer without validators, or with a total of "*", is
// taken at its word.
std::string DescribeChange(const FileVersion& version, const platform::HttpSession& session, std::uint64_t total)
{
    const std::string etag = session.Header("ETag");
    const std::string last_modified = session.Header("Last-Modified");
    // A strong ETag names one version; the same tag marked weak (as Apache marks a file written
    // within the last second) still names it.
    if (!version.etag.empty() && !version.etag.starts_with("W/"))
    {
        if (!etag.empty() && OpaqueTag(etag) != version.etag)
            return "ETag " + version.etag + " → " + etag;
    }
    else if (!version.last_modified.empty() && !last_modified.empty() && last_modified != version.last_modified)
    {
        return "Last-Modified " + version.last_modified + " → " + last_modified;
    }
    if (version.size != 0 && total != 0 && total != version.size)
        return common::i18n::Format(common::i18n::ApiText("文件大小 {1} → {2}"),
                                    {std::to_string(version.size), std::to_string(total)});
    return {};
}

} // namespace

BlockSink::BlockSink(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control, int fd,
                     std::uint64_t pos, std::uint64_t end, bool accepts_whole_body,
                     const platform::HttpSession& session, FileVersion version, InOrderHasher* hasher)
    : engine_(engine), task_(task), index_(index), control_(control), fd_(fd), pos_(pos), end_(end),
      accepts_whole_body_(accepts_whole_body), session_(session), version_(std::move(version)), hasher_(hasher),
      buffer_(std::make_unique<char[]>(kSegmentBlockBytes))
{
}

void BlockSink::StartPartCheck() noexcept
{
    try
    {
        // Only a part: a whole answer's Content-Digest is the file's digest, which the end checks.
        if (status_ != 206)
            return;
        part_expected_ = ParseDigestField(session_.Header("Content-Digest"));
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        if (!part_expected_ || !ParseContentRangeSpan(session_.Header("Content-Range"), first, last))
        {
            part_expected_.reset();
            return;
        }
        part_length_ = last - first + 1;
        part_hasher_ = std::make_unique<Hasher>(part_expected_->algorithm);
    }
    catch (...)
    {
        part_expected_.reset();
        part_hasher_.reset();
    }
}

BlockSink::Part BlockSink::PartCheck()
{
    if (!part_hasher_ || written_ != part_length_)
        return Part::kUnchecked;
    const std::string actual = part_hasher_->Final();
    part_hasher_.reset();
    return actual == part_expected_->bytes ? Part::kMatch : Part::kMismatch;
}

platform::HttpSinkAction BlockSink::OnBodyChunk(int status, std::span<const char> bytes) noexcept
{
    control_.last_byte_ms.store(NowMs());
    if (!checked_)
    {
        checked_ = true;
        status_ = status;
        const Verdict verdict = Check(status);
        if (verdict != Verdict::kAccept)
        {
            stop_ = verdict == Verdict::kChanged ? Stop::kChanged : Stop::kRefused;
            return platform::HttpSinkAction::kStop;
        }
        StartPartCheck();
    }
    while (!bytes.empty())
    {
        const std::uint64_t left_in_segment = end_ - (pos_ + filled_) + 1;
        bool wrote = false;
        if (filled_ == 0 && bytes.size() >= kSegmentBlockBytes)
        {
            // Nothing gathered and a large piece: written as it came, without a copy.
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(left_in_segment, std::min(bytes.size(), kLargestWriteBytes)));
            if (!Write(bytes.data(), take))
                return platform::HttpSinkAction::kStop;
            bytes = bytes.subspan(take);
            wrote = true;
        }
        else
        {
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
                wrote = true;
            }
        }
        if (wrote)
        {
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

void BlockSink::FlushRest()
{
    if (stop_ != Stop::kRefused && stop_ != Stop::kChanged && stop_ != Stop::kWriteFailed)
        (void)Flush();
}

BlockSink::Verdict BlockSink::Check(int status) noexcept
{
    if (status == 200 && !accepts_whole_body_)
        return Verdict::kRefuse;
    if (status != 200 && status != 206)
        return Verdict::kRefuse;
    try
    {
        // A 206 for other bytes than those asked for would be written at the wrong offset.
        std::uint64_t first = 0;
        const std::string content_range = session_.Header("Content-Range");
        if (status == 206 && (!ParseContentRangeStart(content_range, first) || first != pos_ + filled_))
            return Verdict::kRefuse;
        // A server that ignores If-Range answers ranges of a replaced file as if nothing happened:
        // its validators (strong ETag, else Last-Modified) and its length tell.
        change_detail_ = DescribeChange(
            version_, session_, status == 206 ? ParseContentRangeTotal(content_range) : ContentLengthOf(session_));
        return change_detail_.empty() ? Verdict::kAccept : Verdict::kChanged;
    }
    catch (...)
    {
        return Verdict::kRefuse;
    }
}

bool BlockSink::Flush() noexcept
{
    const bool written = Write(buffer_.get(), filled_);
    filled_ = 0;
    return written;
}

bool BlockSink::Write(const char* bytes, std::size_t length) noexcept
{
    std::size_t offset = 0;
    while (offset < length)
    {
        // Counted only once the limiter lets them through. A pause or a stop that ends the wait
        // drops the rest: the next attempt fetches it again, and the bytes never pass ahead of
        // their booking.
        const std::size_t granted = static_cast<std::size_t>(AcquireTransfer(engine_, task_, length - offset));
        if (granted == 0)
        {
            stop_ = Stop::kInterrupted;
            return false;
        }
        if (!WriteAllAt(fd_, bytes + offset, granted, pos_))
        {
            stop_ = Stop::kWriteFailed;
            try
            {
                FailSegment(engine_, task_, FailureCause::kDiskWriteFailed, std::strerror(errno));
            }
            catch (...)
            {
                task_.stop_event.Set();
            }
            return false;
        }
        const std::span<const char> piece(bytes + offset, granted);
        if (hasher_ != nullptr)
            hasher_->Written(pos_, piece);
        if (part_hasher_)
            part_hasher_->Update(piece);
        pos_ += granted;
        written_ += granted;
        offset += granted;
        control_.received.fetch_add(granted);
        std::scoped_lock lock(engine_.table_lock);
        task_.segment.Writable()[index_].done += granted;
        task_.done += granted;
        // The range may have been cut to hand its tail to another connection; the cut always
        // lies past the next write (kSplitGuardBytes), so nothing written here belongs to the
        // other connection.
        end_ = task_.segment[index_].end;
    }
    return true;
}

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

} // namespace engine
