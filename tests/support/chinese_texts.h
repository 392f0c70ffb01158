// For test programs that compare the program's Chinese texts: the process (and every child it starts
// with its environment) speaks Chinese whatever the machine's locale. LANGUAGE carries the language
// while LANG stays C.UTF-8, a locale every glibc has, so that GTK started in the process does not
// fall back or switch input methods for a locale that may not be installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace test_support
{

class ChineseTexts : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", "C.UTF-8", 1);
        ::setenv("LANGUAGE", "zh_CN", 1);
    }
};

// Included by any source of a test program, once for the program.
inline ::testing::Environment* const kChineseTexts = ::testing::AddGlobalTestEnvironment(new ChineseTexts);

} // namespace test_support
