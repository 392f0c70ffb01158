#include "entry/entry.h"

namespace entry
{

int RunProcess(int /*argc*/, char** /*argv*/) { return 0; }

} // namespace entry
