// A small tmpfs mounted for one test, so that a full disk is real and quick to reach. Mounting needs
// the right to mount (root in CI); where it is refused, Mounted() is false and Why() says so, and
// the test skips with that text.
#pragma once

#include <cstdint>
#include <string>

namespace test_support
{

class SmallDisk
{
public:
    explicit SmallDisk(std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] bool Mounted() const { return mounted_; }
    [[nodiscard]] const std::string& Why() const { return why_; }
    // The mount point; empty when not mounted.
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] std::string Join(const std::string& name) const { return path_ + "/" + name; }
    // Bytes an unprivileged writer may still use.
    [[nodiscard]] std::uint64_t FreeBytes() const;

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

// Bytes the file system holds for `path` (its allocated blocks); 0 when it does not exist.
[[nodiscard]] std::uint64_t AllocatedBytes(const std::string& path);

// Sets or clears the immutable flag of a folder: nothing in it can then be created, renamed or
// deleted, while its files stay writable. False (with errno) where the file system or the caller
// cannot.
bool SetImmutable(const std::string& folder, bool on);

} // namespace test_support
