#include "engine/block_sink.h"

#include "engine/probe.h"
#include "engine/rate_limiter.h"
#include "engine/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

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

} // namespace

BlockSink::BlockSink(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control, int fd,
                     std::uint64_t pos, std::uint64_t end, bool accepts_whole_body,
                     const platform::HttpSession& session, InOrderHasher* hasher)
    : engine_(engine), task_(task), index_(index), control_(control), fd_(fd), pos_(pos), end_(end),
      accepts_whole_body_(accepts_whole_body), session_(session), hasher_(hasher),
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
        if (!Accepts(status))
        {
            stop_ = Stop::kRefused;
            return platform::HttpSinkAction::kStop;
        }
        StartPartCheck();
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

void BlockSink::FlushRest()
{
    if (stop_ != Stop::kRefused && stop_ != Stop::kWriteFailed)
        (void)Flush();
}

bool BlockSink::Accepts(int status) const noexcept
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

bool BlockSink::Flush() noexcept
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
    const std::span<const char> block(buffer_.get(), filled_);
    if (hasher_ != nullptr)
        hasher_->Written(pos_, block);
    if (part_hasher_)
        part_hasher_->Update(block);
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
