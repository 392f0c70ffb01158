// The manual and the catalog row it belongs to. The program is one tool of a suite whose tools
// share a catalog; this program carries its own row only, and reads nothing else of it.
#pragma once

#include <span>
#include <string_view>

namespace entry
{

// One action of a tool as a launcher offers it; "{1}" in `arguments` marks where the first value goes.
struct CommandTemplate
{
    std::string_view verb;
    std::string_view arguments;
    std::string_view description;
    std::string_view extra;
};

struct ToolCatalogEntry
{
    std::string_view exeName;
    std::string_view toolName;
    std::string_view category;
    std::string_view summary;
    std::string_view manual; // lines end in LF
    std::span<const CommandTemplate> commandTemplates;
};

// The catalog rows; constant data, safe from any thread.
[[nodiscard]] std::span<const ToolCatalogEntry> GetToolCatalog();

// True when `name` names this program: "brennoway" ignoring ASCII case, also with an extension that
// begins with ".e" (so "Brennoway.exe" is this program too).
[[nodiscard]] bool NamesThisProgram(std::string_view name);

// The manual of this program's row.
[[nodiscard]] std::string_view ManualText();

} // namespace entry
