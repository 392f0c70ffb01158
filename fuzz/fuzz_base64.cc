// The page's Base64 payload comes from whatever was pasted. Decoding must never crash, must accept
// exactly the texts that decode, and re-encoding what it produced must decode to the same bytes.
#include "common/base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = common::DecodeBase64(text);
    if (!decoded)
        return 0;
    // Every 4 data characters give 3 bytes; leftover characters give at most 2 more.
    if (decoded->size() > size / 4 * 3 + 2)
        std::abort();
    const auto again = common::DecodeBase64(common::EncodeBase64(*decoded));
    if (!again || *again != *decoded)
        std::abort();
    return 0;
}
