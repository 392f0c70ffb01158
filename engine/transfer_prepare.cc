#include "engine/transfer_prepare.h"

#include "engine/file_naming.h"
#include "engine/transfer.h"
#include "engine/transfer_plan.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

// Space promised to reservations still under way, per file system: tasks that check at the same
// moment must not both count the same free blocks (both would then fail half-way).
std::mutex g_pending_lock;
std::map<dev_t, std::uint64_t> g_pending; // guarded by g_pending_lock

// A target sized without reserving its blocks: until its writes fill it, the rest of its length is
// promised to it as if reserved, so that a second task checking later does not count it as free.
struct Unreserved
{
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    std::uint64_t size = 0;
};
std::vector<Unreserved> g_unreserved; // guarded by g_pending_lock

std::uint64_t AllocatedBytes(const struct stat& st)
{
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

void ForgetUnreserved(dev_t device, ino_t inode)
{
    std::scoped_lock lock(g_pending_lock);
    std::erase_if(g_unreserved, [&](const Unreserved& u) { return u.device == device && u.inode == inode; });
}

// What the unreserved targets on `device` other than `inode` still lack; targets that are full, gone
// or replaced are forgotten. The files are looked at without the lock held.
std::uint64_t UnreservedRest(dev_t device, ino_t inode)
{
    std::vector<Unreserved> others;
    {
        std::scoped_lock lock(g_pending_lock);
        for (const Unreserved& u : g_unreserved)
            if (u.device == device && u.inode != inode)
                others.push_back(u);
    }
    std::uint64_t rest = 0;
    for (const Unreserved& u : others)
    {
        struct stat st
        {
        };
        const bool same = ::stat(u.path.c_str(), &st) == 0 && st.st_dev == u.device && st.st_ino == u.inode;
        const std::uint64_t held = same ? AllocatedBytes(st) : 0;
        if (!same || held >= u.size)
            ForgetUnreserved(u.device, u.inode);
        else
            rest += u.size - held;
    }
    return rest;
}

// Whether the folder has room for the blocks the file still lacks to hold `size` bytes (what an
// earlier attempt reserved or wrote counts as held, what other tasks are reserving right now or
// were promised without a reservation does not count as free). When it has, that room is booked in
// `booking` until the reservation is made, or, with `reserve` false, promised to the file until it
// is written. A folder whose free space cannot be read is given the benefit of the doubt: the
// writes still report a full disk.
class SpaceBooking
{
public:
    SpaceBooking() = default;
    SpaceBooking(const SpaceBooking&) = delete;
    SpaceBooking& operator=(const SpaceBooking&) = delete;
    ~SpaceBooking() { Release(); }

    bool Book(int fd, const std::string& path, std::uint64_t size, bool reserve, std::uint64_t& needed,
              std::uint64_t& free)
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
        const std::uint64_t held = AllocatedBytes(st);
        needed = size > held ? size - held : 0;
        free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        const std::uint64_t promised = UnreservedRest(st.st_dev, st.st_ino);
        std::scoped_lock lock(g_pending_lock);
        std::erase_if(g_unreserved, [&](const Unreserved& u) { return u.device == st.st_dev && u.inode == st.st_ino; });
        std::uint64_t& pending = g_pending[st.st_dev];
        const std::uint64_t taken = pending + promised;
        free = free > taken ? free - taken : 0;
        if (needed > free)
            return false;
        if (!reserve)
        {
            if (needed > 0)
                g_unreserved.push_back({st.st_dev, st.st_ino, path, size});
            return true;
        }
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

bool ReservesBlocks(std::int64_t file_system_type, bool rate_limited)
{
    switch (file_system_type)
    {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3: a reservation is extents, no page is touched
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
        return true;
    case TMPFS_MAGIC:
        // tmpfs allocates and clears every page up front (0.14 s per GiB) before the first byte can
        // be written, which a limit in force from the start cannot make up. Unlimited, it pays:
        // writes to one file are serialised, and pages allocated inside them cost more.
        return !rate_limited;
    default:
        return false;
    }
}

bool ReservesBlocksAt(int fd, bool rate_limited)
{
    struct statfs fs
    {
    };
    return ::fstatfs(fd, &fs) == 0 && ReservesBlocks(static_cast<std::int64_t>(fs.f_type), rate_limited);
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
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0)
        ForgetUnreserved(st.st_dev, st.st_ino);
    for (const auto& [from, length] : unwritten)
        if (length > 0)
            (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                              static_cast<off_t>(length));
}

bool PrepareTarget(DownloadEngine::State& engine, DownloadTask& task, const std::string& path, std::uint64_t size,
                   platform::UniqueFd& target)
{
    // Never through a link: the target must stay inside the download folder, whatever was put there.
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT)
    {
        // The file is gone, with the bytes it held (its folder may be gone too): the task starts
        // over in a file made anew, and a record written from here on says so.
        if (InDownloadFolder(engine, path))
            (void)EnsureDownloadFolder(engine);
        {
            std::scoped_lock lock(engine.table_lock);
            ForgetProgressLocked(task);
        }
        fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd && errno == EEXIST)
            fd.Reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd)
    {
        const int why = errno;
        std::scoped_lock lock(engine.table_lock);
        TaskTable::NoteFailureLocked(task, FailureCause::kCannotCreateTarget,
                                     std::string(std::strerror(why)) + ": " + path);
        return false;
    }
    // Refused before anything is reserved: a server may announce any length.
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
    SpaceBooking booking;
    const bool reserve = size > 0 && ReservesBlocksAt(fd.Get(), engine.limiter.Limit() != 0);
    if (!booking.Book(fd.Get(), path, size, reserve, needed, free))
    {
        std::scoped_lock lock(engine.table_lock);
        TaskTable::NoteFailureLocked(task, Failure::NoSpace(needed, free));
        return false;
    }
    // Exactly `size` bytes on every attempt: earlier bytes up to it stay, a larger old file is cut.
    (void)::ftruncate(fd.Get(), static_cast<off_t>(size));
    // Reserve the blocks too where that pays, so the segments' writes do not fragment the file and
    // a full disk shows early. Elsewhere the file keeps the length alone, and the booking stands
    // for the reservation; other failures show in the writes.
    if (reserve && ::fallocate(fd.Get(), 0, 0, static_cast<off_t>(size)) != 0 && IsNoSpace(errno))
    {
        // Others took the space since the check. Some file systems keep what they reserved
        // before failing: give back all but the bytes already fetched.
        GiveBackUnwritten(engine, task, fd.Get());
        (void)booking.Book(fd.Get(), path, size, reserve, needed, free);
        booking.Release();
        std::scoped_lock lock(engine.table_lock);
        TaskTable::NoteFailureLocked(task, Failure::NoSpace(needed, free));
        return false;
    }
    target = std::move(fd);
    return true;
}

} // namespace engine
