// A mapped folder with the files the media server's tests ask for: names with dots, spaces and
// Chinese, a folder, a FIFO, links inside and out, a neighbour folder sharing the name's prefix,
// a 10 MiB file and a sparse file past 2 GiB with marks at known offsets.
#pragma once

#include "tests/support/sandbox.h"

#include <cstdint>
#include <string>

namespace host::test
{

inline constexpr std::uint64_t kTenMiB = 10485760;
inline constexpr std::uint64_t kHugeSize = (std::uint64_t{2} << 30) + 4096; // 2 GiB + 4 KiB
inline constexpr std::uint64_t kHugeMark = std::uint64_t{1} << 31;          // offset of "MARK"

class MediaFixture
{
public:
    explicit MediaFixture(bool world_readable = false);

    [[nodiscard]] const std::string& Root() const { return box_.Path(); }
    [[nodiscard]] std::string Folder() const { return box_.Join("media"); }
    [[nodiscard]] std::string Join(const std::string& name) const { return box_.Join("media/" + name); }

private:
    test_support::Sandbox box_;
};

// Byte i of the 10 MiB file.
[[nodiscard]] inline char TenMiBByte(std::uint64_t i)
{
    return static_cast<char>('a' + (i * 7 + i / 4096) % 26);
}

} // namespace host::test
