#include "engine/engine.h"

namespace engine
{

const char* TaskStateName(std::int32_t state)
{
    switch (state)
    {
    case 0:
        return "queued";
    case 1:
        return "probing";
    case 2:
        return "downloading";
    case 3:
        return "paused";
    case 4:
        return "done";
    case 5:
        return "error";
    case 6:
        return "canceled";
    default:
        return "unknown";
    }
}

} // namespace engine
