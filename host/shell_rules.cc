#include "host/shell_rules.h"

#include "common/text.h"

namespace host
{

bool IsWebAddress(std::string_view url)
{
    return common::StartsWithIgnoreAsciiCase(url, "http://") || common::StartsWithIgnoreAsciiCase(url, "https://");
}

} // namespace host
