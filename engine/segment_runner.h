// Running the ranges of one attempt: each on its own thread and connection, watched by the
// runner, which moves work between the connections until all have ended.
//
// The plan of a fresh task (one, four or six ranges) is only the start. When a connection has
// finished its range while another range still has much left, the range expected to finish last
// is split and its tail goes to a new connection: in proportion to the two connections' rates, so
// both should end together, or in half while nothing is measured. A range left with little is
// split only when its connection is clearly slower than the others. A range whose connection has
// been silent for a while, or is far slower than the others, is handed to a new connection.
//
// A split never reaches into bytes the range's connection may still write: the cut lies at least
// two blocks past what it has counted (its one uncounted block is at most one block long), and
// that connection rereads its end after every block. The ranges stay a partition of the file in
// at most eight slots, so any record written meanwhile restores as before: a new range takes an
// unused slot, or the slot of a finished range that is merged into its neighbour.
#pragma once

#include "engine/engine_state.h"
#include "engine/internal.h"
#include "engine/transfer.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace engine
{

// What the runner and one range's thread share about that slot's connection.
struct SlotControl
{
    std::atomic<bool> finished{false};
    std::atomic<bool> yield{false};   // set by the runner: end the connection, the range is taken over
    std::atomic<bool> waiting{false}; // between two connections
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> last_byte_ms{0};
};

// Runs the task's first `segment_count` ranges (those with work left) until every connection has
// ended; failures are reported through the task.
// A target that vanishes meanwhile (see TargetGoneCause) stops them with FailureCause::kTargetVanished;
// a single range of at most kSmallestShareBytes runs on the calling thread, unwatched, and a vanished
// target is seen when the transfer settles.
void RunSegments(DownloadEngine::State& engine, DownloadTask& task, std::int32_t segment_count,
                 const TargetWatch& watch);

inline constexpr std::uint64_t kSplitFromBytes = 4194304;     // a range with this much left is split
inline constexpr std::uint64_t kSmallestShareBytes = 1048576; // a new connection gets at least this
inline constexpr std::uint64_t kSplitGuardBytes = 2 * kLargestWriteBytes;

// What the runner knows about the connection of one slot.
struct SlotRate
{
    bool running = false;
    bool measured = false;       // bytes_per_second holds a measurement (kept after the connection ends)
    double bytes_per_second = 0; // 0 with measured set: the connection is silent
};

struct Split
{
    int victim = -1;      // -1: nothing worth splitting
    std::uint64_t at = 0; // the victim ends at at − 1; the new range runs from at to its old end
};

// The running range expected to finish last, and where to cut it.
[[nodiscard]] Split ChooseSplit(const std::array<Segment, kMaxSegments>& segment, std::int32_t count,
                                const std::array<SlotRate, kMaxSegments>& rates);

// A slot for one more range: an unused one (count grows), or a finished one without a connection
// merged into the range that follows it (or into a finished range before it). -1 when none.
[[nodiscard]] int FreeSlot(std::array<Segment, kMaxSegments>& segment, std::int32_t& count,
                           const std::array<SlotRate, kMaxSegments>& rates);

} // namespace engine
