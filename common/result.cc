/*
 * Builds an Error whose message joins the call's name and strerror's text.
 */
#include "common/result.h"

#include <cstring>

namespace common
{

Error Error::FromSyscall(const char* call, int err)
{
    return Error{err, std::string(call) + ": " + std::strerror(err)};
}

} // namespace common
