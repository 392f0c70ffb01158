// Waiting for tasks from the command line (--wait on add and resume): the client reads the tasks
// named in the answer each time the engine's change number moves (a "wait" long poll of at most a
// second, so Ctrl+C is never kept waiting long) until each is done, failed or canceled, draws one progress line per
// task on standard error when that is a terminal (at most ten redraws a second, nothing otherwise), and prints the
// answer once more at the end, its task objects replaced by their last state.
//
// Exit codes: 2 when the answer was not ok (a refused link included), else 4 when any task failed,
// was canceled or removed, else 0; 130 when Ctrl+C ended the wait (the tasks keep running); 3 when
// the engine could no longer be reached.
#pragma once

#include "common/i18n.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace api
{

// What one progress line shows.
struct ProgressFigures
{
    std::string name; // the file name, or the link while the name is not known yet
    std::uint64_t size = 0;
    std::uint64_t done = 0;
    std::uint64_t speed = 0;
    std::int32_t state = 0;
    std::string error;
};

// One line of at most `width` - 1 terminal cells (a CJK character takes two): the name, the percent,
// the speed and the remaining time while downloading, or the state, in `language`.
[[nodiscard]] std::string FormatProgressLine(const ProgressFigures& figures, int width,
                                             common::i18n::Language language = common::i18n::ProcessLanguage());
// "512 B/s", "1.5 KiB/s", "12.0 MiB/s".
[[nodiscard]] std::string FormatSpeed(std::uint64_t bytes_per_second);
// "0:42", "1:02:03"; "--:--" when unknown.
[[nodiscard]] std::string FormatRemaining(std::uint64_t size, std::uint64_t done, std::uint64_t speed);

// `response` is the server's answer to an add or resume request. Returns the exit code.
[[nodiscard]] int WaitForTasks(std::string_view app_name, const std::string& response, std::uint32_t timeout_ms);

} // namespace api
