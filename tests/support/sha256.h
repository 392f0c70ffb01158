// SHA-256 for byte-exact checks of downloaded files (FIPS 180-4). Test support only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_support
{

class Sha256
{
public:
    Sha256();
    void Update(std::string_view bytes);
    // Finishes the hash; the object must not be updated afterwards.
    [[nodiscard]] std::string HexDigest();

private:
    void Block(const unsigned char* block);

    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_bytes_ = 0;
};

[[nodiscard]] std::string Sha256Hex(std::string_view bytes);
// Hash of a file's whole content; empty text when it cannot be read.
[[nodiscard]] std::string FileSha256Hex(const std::string& path);

} // namespace test_support
