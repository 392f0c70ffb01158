// Why an attempt failed. A task keeps the cause of its last failure beside the text made from it:
// the engine decides by the cause, users and the API read the text. FailureText is the one place
// the engine's failure texts are written.
#pragma once

#include "engine/internal.h"

#include <cstdint>
#include <string>

namespace engine
{

enum class FailureCause : std::uint8_t
{
    kNone,
    kBadUrl,
    kSessionUnavailable, // the HTTP layer could not open a session
    kCannotConnect,
    kHttpStatus, // the probe's answer; `status` says which
    kNoSize,
    kProbeFailed, // a probe that failed without saying why
    kThreadNotCreated,
    kCannotCreateTarget,
    kNoSpace, // `needed` and `free` say how much
    kSegmentThreadNotCreated,
    kSegmentCannotOpenTarget,
    kSegmentSessionUnavailable,
    kSegmentRequestFailed,
    kNotRanged, // a range's answer; `status` says which
    kDiskWriteFailed,
    kSegmentsIncomplete,
    kTargetVanished,   // the file was deleted or replaced at its path while it was written
    kBadReply,         // the answer itself is unusable (its lengths, its header block, its chunked body)
    kFileChanged,      // a range answered from another version of the file than the one being fetched
    kTransferFailed,   // a transfer that failed without saying why
    kAuthRequired,     // a 401 or 407: the login is missing or was refused; `status` says which
    kChecksumMismatch, // the file, or a part of it, is not what its expected digest says
};

struct Failure
{
    FailureCause cause = FailureCause::kNone;
    int status = 0;
    std::uint64_t needed = 0;
    std::uint64_t free = 0;

    Failure(FailureCause why) : cause(why) {} // NOLINT(google-explicit-constructor): a cause is a failure
    [[nodiscard]] static Failure Status(FailureCause why, int status_code)
    {
        Failure failure(why);
        failure.status = status_code;
        return failure;
    }
    [[nodiscard]] static Failure NoSpace(std::uint64_t needed_bytes, std::uint64_t free_bytes)
    {
        Failure failure(FailureCause::kNoSpace);
        failure.needed = needed_bytes;
        failure.free = free_bytes;
        return failure;
    }
};

// The text users and the API see; empty for kNone.
[[nodiscard]] std::string FailureText(const Failure& failure);

} // namespace engine
