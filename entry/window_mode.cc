#include "entry/window_mode.h"

namespace entry
{

int RunWindowMode(const std::string& /*launch_text*/) { return 0; }

} // namespace entry
