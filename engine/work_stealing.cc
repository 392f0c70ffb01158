#include "engine/work_stealing.h"

#include <algorithm>

namespace engine
{
namespace
{

std::uint64_t Length(const Segment& s)
{
    return s.end >= s.start ? s.end - s.start + 1 : 0;
}

bool Complete(const Segment& s)
{
    return s.done >= Length(s);
}

std::uint64_t Remaining(const Segment& s)
{
    return Complete(s) ? 0 : Length(s) - s.done;
}

} // namespace

Split ChooseSplit(const std::array<Segment, kMaxSegments>& segment, std::int32_t count,
                  const std::array<SlotRate, kMaxSegments>& rates)
{
    double fast = 0;
    // Finished connections count too: near the end the fast ones may all have finished.
    for (std::int32_t i = 0; i < count; ++i)
        if (rates[i].measured)
            fast = std::max(fast, rates[i].bytes_per_second);

    // The range expected to finish last: remaining bytes over its rate (an unmeasured connection is
    // taken to be as fast as the fastest, a silent one never finishes).
    int victim = -1;
    double latest = -1;
    for (std::int32_t i = 0; i < count; ++i)
    {
        const std::uint64_t left = Remaining(segment[i]);
        if (!rates[i].running || left <= kSplitGuardBytes)
            continue;
        const double rate = rates[i].measured ? rates[i].bytes_per_second : fast;
        const double finish = rate > 0 ? static_cast<double>(left) / rate : 1e300;
        if (victim < 0 || finish > latest || (finish == latest && left > Remaining(segment[victim])))
        {
            latest = finish;
            victim = i;
        }
    }
    if (victim < 0)
        return {};

    const std::uint64_t left = Remaining(segment[victim]);
    const double own = rates[victim].measured ? rates[victim].bytes_per_second : fast;
    std::uint64_t keep = left / 2;
    if (own + fast > 0)
        keep = static_cast<std::uint64_t>(static_cast<double>(left) * own / (own + fast));
    keep = std::clamp(keep, kSplitGuardBytes, left);
    const std::uint64_t share = left - keep;
    const bool slow = rates[victim].measured && fast > 0 && own < fast / 2;
    if (share < kSmallestShareBytes || (left < kSplitFromBytes && !slow))
        return {};
    return Split{.victim = victim, .at = segment[victim].start + segment[victim].done + keep};
}

int FreeSlot(std::array<Segment, kMaxSegments>& segment, std::int32_t& count,
             const std::array<SlotRate, kMaxSegments>& rates)
{
    if (count < kMaxSegments)
        return count++;
    for (std::int32_t k = 0; k < count; ++k)
    {
        if (rates[k].running || !Complete(segment[k]))
            continue;
        const std::uint64_t length = Length(segment[k]);
        for (std::int32_t j = 0; j < count; ++j)
        {
            // The following range grows downwards; its next byte (start + done) stays where it was,
            // so a connection running it does not notice.
            if (j != k && segment[j].start == segment[k].end + 1)
            {
                segment[j].start = segment[k].start;
                segment[j].done += length;
                return k;
            }
        }
        for (std::int32_t p = 0; p < count; ++p)
        {
            // A range before it may only grow upwards when it is finished and nobody writes it.
            if (p != k && !rates[p].running && Complete(segment[p]) && segment[p].end + 1 == segment[k].start)
            {
                segment[p].end = segment[k].end;
                segment[p].done += length;
                return k;
            }
        }
    }
    return -1;
}

} // namespace engine
