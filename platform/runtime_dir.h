// The private per-user folder that holds the API socket and the single-instance lock. Both ends of
// the API compute it the same way, so a client only ever reaches a server of its own user:
//   1. $XDG_RUNTIME_DIR, when it is an absolute path to a directory of ours with no group or other
//      permission bits;
//   2. else /run/user/<uid>, under the same checks (cron jobs and clients started without the
//      session's environment find the session's folder this way);
//   3. else /tmp/brennoway-<uid>, created with mode 0700 and refused unless it is a real directory
//      (not a symbolic link), ours, and exactly 0700 (another user may have planted it first).
#pragma once

#include "common/result.h"

#include <string>

namespace platform
{

[[nodiscard]] common::Result<std::string> PrivateRuntimeDir();

} // namespace platform
