// A temporary folder for one test, removed with everything in it when the Sandbox goes away.
#pragma once

#include <string>
#include <string_view>

namespace test_support
{

class Sandbox
{
public:
    // `world_readable` makes the folder (and so what it holds) readable by servers that drop
    // privileges, such as nginx's workers.
    explicit Sandbox(bool world_readable = false);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] std::string Join(std::string_view name) const;
    // Writes `content` to Path()/name (creating subfolders) and returns the full path.
    std::string WriteFile(std::string_view name, std::string_view content) const;
    [[nodiscard]] static std::string ReadFile(const std::string& path);
    [[nodiscard]] static bool Exists(const std::string& path);

private:
    std::string path_;
};

} // namespace test_support
