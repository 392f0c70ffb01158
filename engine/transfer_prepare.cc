#include "engine/transfer_prepare.h"

#include "engine/transfer.h"
#include "engine/transfer_plan.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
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
        if (task.range && task.segment_count > 0 && PlanFitsLocked(task))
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

bool PrepareTarget(DownloadEngine::State& engine, DownloadTask& task, const std::string& path, std::uint64_t size)
{
    // Never through a link: the target must stay inside the download folder, whatever was put there.
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
    {
        const int why = errno;
        std::scoped_lock lock(engine.table_lock);
        task.error = kCannotCreateTarget;
        task.error_detail = std::strerror(why);
        return false;
    }
    // Refused before anything is reserved: a server may announce any length.
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
    SpaceBooking booking;
    if (!booking.Book(fd.Get(), size, needed, free))
    {
        std::scoped_lock lock(engine.table_lock);
        task.error = NoSpaceMessage(needed, free);
        return false;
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
        return false;
    }
    return true;
}

} // namespace engine
