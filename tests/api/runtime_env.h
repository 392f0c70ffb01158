// A private runtime folder for one test: XDG_RUNTIME_DIR points at a fresh 0700 folder (where the
// API socket and the single-instance lock then live) and is restored afterwards.
#pragma once

#include "tests/support/sandbox.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace test_api
{

class PrivateRuntimeDir
{
public:
    PrivateRuntimeDir()
    {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            saved_ = old;
        ::setenv("XDG_RUNTIME_DIR", sandbox_.Path().c_str(), 1);
    }
    ~PrivateRuntimeDir()
    {
        if (saved_)
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

    [[nodiscard]] const std::string& Path() const { return sandbox_.Path(); }

private:
    test_support::Sandbox sandbox_; // mkdtemp: mode 0700
    std::optional<std::string> saved_;
};

} // namespace test_api
