/*
 * Builds a sandbox with a media folder of oddly named files, and around it a file outside, a
 * neighbour folder, links, a FIFO, a 10 MiB file of computed bytes and a sparse file past 2 GiB.
 * Join puts every name under media/, so the links and the FIFO sit inside the mapped folder.
 */
#include "tests/host/media_fixture.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host::test
{
namespace
{

// Opens without O_TRUNC, so only the bytes at `offset` are written and the caller's later truncate
// sets the final size.
void WriteAt(const std::string& path, std::uint64_t offset, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 ||
        ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write " + path);
    ::close(fd);
}

} // namespace

MediaFixture::MediaFixture(bool world_readable) : box_(world_readable)
{
    box_.WriteFile("media/hello.txt", "hello, media");
    box_.WriteFile("media/a..b", "two dots inside a name");
    box_.WriteFile("media/with space.txt", "spaced");
    box_.WriteFile("media/中文 名.mp4", "chinese name");
    box_.WriteFile("media/50%.txt", "percent");
    box_.WriteFile("media/12:30 clip.webm", "colon");
    box_.WriteFile("media/empty.bin", "");
    box_.WriteFile("media/sub/inner.PNG", "inner");
    box_.WriteFile("media/x.txt?y=1", "a name that looks like a query");
    box_.WriteFile("secret.txt", "outside the mapped folder");
    box_.WriteFile("media2/neighbour.txt", "a folder whose name starts like the mapped one");
    std::filesystem::create_symlink("../secret.txt", Join("out-link"));
    std::filesystem::create_symlink("../media2", Join("neighbour-link"));
    std::filesystem::create_symlink("/", Join("root-link"));
    std::filesystem::create_symlink("hello.txt", Join("in-link"));
    std::filesystem::create_symlink(Join("sub"), Join("sub-link"));
    if (::mkfifo(Join("fifo").c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo failed");

    // Byte i comes from TenMiBByte, so tests can check any offset without reading the file. For
    // example, i = 1 gives 'a' + 7 = 'h'.
    std::string ten(kTenMiB, '\0');
    for (std::uint64_t i = 0; i < kTenMiB; ++i)
        ten[i] = TenMiBByte(i);
    box_.WriteFile("media/ten.bin", ten);

    const std::string huge = Join("huge.bin");
    WriteAt(huge, kHugeMark, "MARK");
    // Grows the file from kHugeMark + 4 bytes to kHugeSize bytes; everything except MARK is a hole
    // that reads as zeros.
    if (::truncate(huge.c_str(), static_cast<off_t>(kHugeSize)) != 0)
        throw std::runtime_error("truncate failed");
    // Symlinks are skipped because chmod follows them and would change their targets, including
    // the "/" behind root-link.
    if (world_readable)
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
            if (!entry.is_symlink())
                ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
}

} // namespace host::test
