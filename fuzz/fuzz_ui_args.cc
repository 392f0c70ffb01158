// The --ui splitter and the option reader see every text the page sends. Splitting must never crash,
// and quoting the arguments it produced and splitting again must give them back unchanged.
#include "ui_bridge/ui_args.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> args = ui_bridge::SplitUiArguments(text);
    std::string line;
    for (const std::string& arg : args)
    {
        if (arg.size() > size)
            std::abort();
        line += ui_bridge::QuoteUiArgument(arg);
        line.push_back(' ');
        (void)ui_bridge::ParseUiInteger(arg, 0);
    }
    if (ui_bridge::SplitUiArguments(line) != args)
        std::abort();
    for (const char* name : {"--url", "--text64", "--offset", "--max", "--id", "--bytes"})
        (void)ui_bridge::ParseUiInteger(ui_bridge::FindUiOption(args, name), 0);
    return 0;
}
