#include "api/client/client.h"

namespace api
{

int RunApiCommandLine(int /*argc*/, char** /*argv*/) { return -1; }

} // namespace api
