/*
 * Mounts a tmpfs of the requested size on a fresh folder under /tmp. When mounting is refused,
 * why_ gets the errno text and the folder is removed, leaving path_ empty and mounted_ false. The
 * destructor clears the immutable flag, detaches the mount and removes the mount point.
 */
#include "tests/support/small_disk.h"

#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace test_support
{

SmallDisk::SmallDisk(std::uint64_t bytes)
{
    char pattern[] = "/tmp/brennoway-disk-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
    {
        why_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    // size is given in bytes, and mode sets the permissions of the tmpfs root.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", pattern, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    {
        why_ = std::string("mounting a tmpfs is not allowed here (") + std::strerror(errno) + ")";
        ::rmdir(pattern);
        return;
    }
    path_ = pattern;
    mounted_ = true;
}

SmallDisk::~SmallDisk()
{
    if (!mounted_)
        return;
    (void)SetImmutable(path_, false);
    // Detached, so a file a test left open cannot keep the mount busy.
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
}

std::uint64_t SmallDisk::FreeBytes() const
{
    struct statvfs vfs
    {
    };
    if (::statvfs(path_.c_str(), &vfs) != 0)
        return 0;
    // f_bavail leaves out blocks reserved for privileged use: 256 available blocks of 4096 bytes
    // give 1048576. A failed statvfs gives 0, as it does when nothing is mounted and path_ is
    // empty.
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::uint64_t AllocatedBytes(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // st_blocks is always counted in 512-byte units, so a sparse file reports less than its
    // length.
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool SetImmutable(const std::string& folder, bool on)
{
    // Reads the current flags first, so changing the immutable bit keeps the other attributes of
    // the folder.
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return false;
    int flags = 0;
    if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

} // namespace test_support
