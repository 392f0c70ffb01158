/*
 * Creates a unique folder under TMPDIR, or under /tmp when TMPDIR is unset or empty, and removes
 * it with all its contents in the destructor. Join and WriteFile build paths below it; ReadFile
 * and Exists are static helpers that take any path.
 */
#include "tests/support/sandbox.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>
#include <sys/stat.h>

namespace test_support
{

Sandbox::Sandbox(bool world_readable)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/brennoway-test-XXXXXX";
    // mkdtemp fills in XXXXXX in place, hence the writable buffer. Without the folder there is no
    // sandbox, so failure throws.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (world_readable)
        ::chmod(path_.c_str(), 0755);
}

Sandbox::~Sandbox()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind.
    std::filesystem::remove_all(path_, ec);
}

std::string Sandbox::Join(std::string_view name) const
{
    return path_ + "/" + std::string(name);
}

std::string Sandbox::WriteFile(std::string_view name, std::string_view content) const
{
    std::string full = Join(name);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // trunc makes a second write to the same name replace the content; write errors are not
    // reported.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full;
}

std::string Sandbox::ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Sandbox::Exists(const std::string& path)
{
    struct stat st
    {
    };
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace test_support
