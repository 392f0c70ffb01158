// The engine's settings file: "key=value" lines (speedLimit, maxActive, downloadDir percent-encoded,
// notify 1 or 0) under a comment line, written whole and atomically (0600, its folder 0700). A line
// that is not one of these, or a value out of range, is ignored when read: that setting keeps its
// default.
#pragma once

#include "engine/engine.h"
#include "engine/internal.h"

#include <string>
#include <string_view>

namespace engine
{

[[nodiscard]] EngineSettings ParseSettings(std::string_view text);
[[nodiscard]] std::string FormatSettings(const EngineSettings& settings);
// False when the file could not be written.
bool SaveSettings(const std::string& file, const EngineSettings& settings);

} // namespace engine
