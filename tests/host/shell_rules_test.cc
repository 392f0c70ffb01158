#include "host/shell_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host
{
namespace
{

TEST(IsWebAddress, OnlyHttpAndHttpsInAnyCase)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://example.com/", true},
        {"https://example.com/a?b#c", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"HtTp://x", true},
        {"ftp://example.com/", false},
        {"mailto:someone@example.com", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {" https://example.com", false}, // nothing may come before the scheme
        {"https:example.com", false},
        {"http:/x", false},
        {"", false},
    };
    // The url is streamed into the failure message, so a failing case names itself.
    for (const auto& [url, want] : cases)
        EXPECT_EQ(IsWebAddress(url), want) << url;
}

} // namespace
} // namespace host
