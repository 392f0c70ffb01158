/*
 * Numbers each copy of a record as it is taken and tracks the copies not yet ended. For each
 * record path it keeps the newest number written, a digest of that text and whether a flush came
 * before it. A writer calls BeginCopy, then either Abandon, or SettleWithoutWriting and, when that
 * returns false, Decide; Decide always ends the copy. Forget gives a deleted path a number above
 * every copy already taken, and PruneLocked drops such entries once no older copy is in flight.
 * One mutex guards all of this state.
 */
#include "engine/record_ledger.h"

#include <algorithm>
#include <functional>

namespace engine
{
namespace
{

// Equal digests are taken as the same text on disk by Decide and SettleWithoutWriting.
std::size_t Digest(std::string_view text)
{
    return std::hash<std::string_view>{}(text);
}

} // namespace

std::uint64_t RecordLedger::BeginCopy()
{
    std::scoped_lock lock(mutex_);
    // Numbers start at 1 and only grow, and copies_in_flight_ is ordered, so its first key is the
    // oldest copy not yet ended; PruneLocked relies on this.
    const std::uint64_t sequence = ++next_sequence_;
    ++copies_in_flight_[sequence];
    return sequence;
}

void RecordLedger::Abandon(std::uint64_t sequence)
{
    std::scoped_lock lock(mutex_);
    EndCopyLocked(sequence);
}

void RecordLedger::EndCopyLocked(std::uint64_t sequence)
{
    const auto it = copies_in_flight_.find(sequence);
    // A sequence that is no longer in flight is ignored; a count that reaches zero removes its
    // key.
    if (it != copies_in_flight_.end() && --it->second <= 0)
        copies_in_flight_.erase(it);
}

RecordLedger::Verdict RecordLedger::Decide(const std::string& path, std::uint64_t sequence, std::string_view text,
                                           FlushTarget flush)
{
    std::scoped_lock lock(mutex_);
    EndCopyLocked(sequence);
    // A path seen for the first time gets an entry with sequence 0 that is not known, so its first
    // copy is always written.
    Entry& entry = entries_[path];
    if (sequence < entry.sequence)
        return Verdict::kOutdated;
    const std::size_t digest = Digest(text);
    const bool flushed = flush == FlushTarget::kYes;
    // Text first written with kNo and then sent again with kYes is written a second time so that
    // the flush is recorded; the reverse case counts as unchanged.
    if (!entry.deleted && entry.known && entry.digest == digest && (entry.flushed || !flushed))
    {
        entry.sequence = sequence;
        return Verdict::kUnchanged;
    }
    if (entry.deleted)
    {
        entry.deleted = false;
        --deleted_entries_;
    }
    entry.sequence = sequence;
    entry.digest = digest;
    entry.known = true;
    entry.flushed = flushed;
    ++writes_;
    return Verdict::kWrite;
}

bool RecordLedger::SettleWithoutWriting(const std::string& path, std::uint64_t sequence, std::string_view text,
                                        FlushTarget flush)
{
    std::scoped_lock lock(mutex_);
    const auto it = entries_.find(path);
    // Without an entry nothing can be settled, so the copy stays in flight until Decide handles
    // it.
    if (it == entries_.end())
        return false;
    Entry& entry = it->second;
    const bool outdated = sequence < entry.sequence;
    const bool unchanged =
        !entry.deleted && entry.known && entry.digest == Digest(text) && (entry.flushed || flush == FlushTarget::kNo);
    if (!outdated && !unchanged)
        return false;
    // An outdated copy leaves the newer number in place.
    if (!outdated)
        entry.sequence = sequence;
    EndCopyLocked(sequence);
    return true;
}

void RecordLedger::WriteFailed(const std::string& path)
{
    std::scoped_lock lock(mutex_);
    const auto it = entries_.find(path);
    if (it != entries_.end())
        it->second.known = false;
}

void RecordLedger::Forget(const std::string& path)
{
    std::scoped_lock lock(mutex_);
    Entry& entry = entries_[path];
    // This number is above every copy taken so far, so Decide turns each of those copies into
    // kOutdated.
    entry.sequence = ++next_sequence_;
    entry.known = false;
    if (!entry.deleted)
    {
        entry.deleted = true;
        ++deleted_entries_;
    }
    PruneLocked();
}

void RecordLedger::Remember(const std::string& path, std::string_view text)
{
    std::scoped_lock lock(mutex_);
    Entry& entry = entries_[path];
    // A higher number already held is kept; otherwise the entry starts at 1.
    entry.sequence = std::max<std::uint64_t>(entry.sequence, 1);
    entry.digest = Digest(text);
    entry.known = true;
    entry.flushed = true;
    if (entry.deleted)
    {
        entry.deleted = false;
        --deleted_entries_;
    }
}

void RecordLedger::PruneLocked()
{
    // With the default of 64, the 64th deletion starts a sweep; if 40 deleted entries survive it,
    // the next sweep waits for 80.
    if (deleted_entries_ < prune_at_)
        return;
    // A deleted record's entry blocks copies older than its deletion; once no such copy is in flight
    // (and new ones are always newer) it can go.
    const std::uint64_t oldest_in_flight =
        copies_in_flight_.empty() ? next_sequence_ + 1 : copies_in_flight_.begin()->first;
    for (auto it = entries_.begin(); it != entries_.end();)
    {
        if (it->second.deleted && it->second.sequence < oldest_in_flight)
        {
            it = entries_.erase(it);
            --deleted_entries_;
        }
        else
        {
            ++it;
        }
    }
    // Amortised: the next sweep waits until as many deletions again have piled up.
    prune_at_ = std::max<std::size_t>(64, deleted_entries_ * 2);
}

std::uint64_t RecordLedger::Writes() const
{
    std::scoped_lock lock(mutex_);
    return writes_;
}

} // namespace engine
