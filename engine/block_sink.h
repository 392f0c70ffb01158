// Where one connection's body goes: gathered into 64 KiB blocks (a larger piece received whole is
// written as it came), each written at its offset grant by grant as the rate limiter lets it
// through, and only then counted in the segment's and the task's progress.
#pragma once

#include "engine/digest.h"
#include "engine/internal.h"
#include "engine/segment_runner.h"
#include "platform/http.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace engine
{

// The version of the file the task fetches, as its probe saw it.
struct FileVersion
{
    std::string etag;
    std::string last_modified;
    std::uint64_t size = 0; // 0: unknown (a stream)
};

// Runs on the segment's thread inside the HTTP layer's callback.
class BlockSink final : public platform::HttpBodySink
{
public:
    enum class Stop
    {
        kNone,
        kComplete,    // the segment's last byte is written; anything after it is not ours
        kRefused,     // wrong status or Content-Range; nothing was written
        kChanged,     // the answer is from another version of the file; nothing was written
        kWriteFailed, // already reported
        kInterrupted, // pause, remove or engine stop
    };

    // How the answer's own Content-Digest (a 206 for part of the file) held up.
    enum class Part
    {
        kUnchecked, // no Content-Digest we know, or not every byte of the answer was written
        kMatch,
        kMismatch,
    };

    // `hasher`, when given, hashes the file in order as blocks are written (see InOrderHasher).
    BlockSink(DownloadEngine::State& engine, DownloadTask& task, int index, SlotControl& control, int fd,
              std::uint64_t pos, std::uint64_t end, bool accepts_whole_body, const platform::HttpSession& session,
              FileVersion version, InOrderHasher* hasher = nullptr);

    platform::HttpSinkAction OnBodyChunk(int status, std::span<const char> bytes) noexcept override;

    // Writes what is left in the block after the exchange ended (body cut short, pause, stop).
    void FlushRest();

    [[nodiscard]] bool Checked() const { return checked_; }
    [[nodiscard]] Stop StopReason() const { return stop_; }
    [[nodiscard]] int Status() const { return status_; }
    [[nodiscard]] bool Written() const { return written_ > 0; }
    [[nodiscard]] bool RangeDone() const { return pos_ > end_; }
    [[nodiscard]] std::uint64_t WrittenBytes() const { return written_; }
    // After FlushRest: the part check of a 206 that declared a Content-Digest.
    [[nodiscard]] Part PartCheck();

    enum class Verdict
    {
        kAccept,
        kRefuse,  // another status, or a range at another offset
        kChanged, // the right bytes of another version of the file
    };
    // Whether an answer with `status` may be written at this segment's position.
    [[nodiscard]] Verdict Check(int status) noexcept;
    // How the answer that made kChanged differs from the version being fetched.
    [[nodiscard]] const std::string& ChangeDetail() const { return change_detail_; }

private:
    // Writes the gathered block; false once the exchange must stop (stop_ says why).
    bool Flush() noexcept;
    // Writes `length` bytes at pos_, grant by grant.
    bool Write(const char* bytes, std::size_t length) noexcept;
    void StartPartCheck() noexcept;

    DownloadEngine::State& engine_;
    DownloadTask& task_;
    const int index_;
    SlotControl& control_;
    const int fd_;
    std::uint64_t pos_; // next byte of the file to write
    std::uint64_t end_; // last byte of the range, as last read from the table
    const bool accepts_whole_body_;
    const platform::HttpSession& session_;
    const FileVersion version_;
    std::string change_detail_;
    InOrderHasher* const hasher_;
    // The answer's Content-Digest and the hash of what this connection wrote; null without one.
    std::optional<ExpectedDigest> part_expected_;
    std::unique_ptr<Hasher> part_hasher_;
    std::uint64_t part_length_ = 0; // bytes the answer's Content-Range names
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    std::uint64_t written_ = 0;
    bool checked_ = false;
    int status_ = 0;
    Stop stop_ = Stop::kNone;
};

// The open range's body ended whole: the file is what arrived (an earlier, longer try of this
// attempt may have left bytes past it), and the task's size says so.
void CloseOpenRange(DownloadEngine::State& engine, DownloadTask& task, int index, int fd);

} // namespace engine
