// The exported C entry points of libbrennoway-host.so; nothing else of the module is visible, and
// no exception leaves it.
#include "host/host_config.h"
#include "host/host_window.h"

#include <algorithm>
#include <cstring>
#include <string>

#define BRENNOWAY_EXPORT __attribute__((visibility("default")))

extern "C"
{

    BRENNOWAY_EXPORT int brennoway_host_abi(void)
    {
        return BRENNOWAY_HOST_ABI;
    }

    // A null config returns 1 with an empty reason. Any exception becomes code 1 with a fixed
    // reason, so none crosses the C boundary.
    BRENNOWAY_EXPORT int brennoway_host_run(const struct BrennowayHostConfig* config, char* why, size_t why_size)
    {
        std::string reason;
        int code = 1;
        try
        {
            if (config != nullptr)
                code = host::RunHost(*config, reason);
        }
        catch (...)
        {
            reason = "the window host failed";
            code = 1;
        }
        if (why != nullptr && why_size > 0)
        {
            // One byte is kept for the terminator: with why_size 4 and a 10-byte reason, three
            // bytes are copied and why[3] is NUL.
            const std::size_t n = std::min(reason.size(), why_size - 1);
            std::memcpy(why, reason.data(), n);
            why[n] = '\0';
        }
        return code;
    }

    BRENNOWAY_EXPORT void brennoway_host_request_close(void)
    {
        // Exceptions are swallowed here for the same reason as in brennoway_host_run.
        try
        {
            host::RequestHostClose();
        }
        catch (...)
        {
        }
    }

} // extern "C"
