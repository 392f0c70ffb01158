// The "run" and "cancel" messages of the page on the native command runner (host/services/runner.h):
// MakeCommandRunner of host/command_runner.h builds it. The two functions below are its message
// formats.
#pragma once

#include "host/services/runner.h"

#include <string>
#include <string_view>

namespace host
{

// The fields of a "run" message: id, args, lane and timeoutMs (missing strings empty, a missing
// number 0).
[[nodiscard]] services::RunRequest RunRequestFromMessage(std::string_view message);

// {"type":"result","id":…,"code":…,"out":…[,"canceled":true][,"timeout":true]}
[[nodiscard]] std::string ResultMessage(const services::RunResult& result);

} // namespace host
