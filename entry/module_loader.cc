/*
 * Finds the program's private shared modules and binds their C entry points. FindModule tries two
 * paths derived from the executable's folder. Each Load opens the file found, resolves every
 * required symbol by name, then calls the module's ABI function and rejects any other version. The
 * resulting objects hold only function pointers. The dlopen handle is never closed, so those
 * pointers stay valid for the life of the process. The member functions call straight through,
 * converting only bool to int and a C message buffer to std::string.
 */
#include "entry/module_loader.h"

#include "engine_module/engine_module.h"
#include "platform/paths.h"

#include <cerrno>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace entry
{
namespace
{

// The function-pointer type is deduced from `out`. A missing symbol returns false and leaves `out`
// unchanged.
template <typename Function> bool Resolve(void* handle, const char* name, Function& out)
{
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr)
        return false;
    // POSIX guarantees that a dlsym result converts to a function pointer; plain C++ leaves it
    // conditionally supported.
    out = reinterpret_cast<Function>(symbol);
    return true;
}

} // namespace

std::string ExecutableFolder()
{
    return platform::ExecutableFolder();
}

std::string ExecutableBaseName()
{
    const std::string path = platform::ExecutablePath();
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept. For
    // "/usr/bin/brennoway", the name is "brennoway".
    std::string name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    // Cuts at the last dot, but not at position 0: "brennoway.bin" becomes "brennoway", while
    // ".hidden" stays whole.
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    // An unreadable executable path would give an empty name; the fixed name replaces it.
    return name.empty() ? std::string("brennoway") : name;
}

common::Result<std::string> FindModule(const char* file_name)
{
    const std::string folder = ExecutableFolder();
    if (folder.empty())
        return common::Error{ENOENT, "the program's own path cannot be read from /proc/self/exe"};
    const std::string beside = folder + "/" + file_name;
    const std::string installed = folder + "/../lib/brennoway/" + file_name;
    for (const std::string& candidate : {beside, installed})
    {
        // Only checks readability. A file that passes can still fail in dlopen, which reports its
        // own error.
        if (::access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return common::Error{ENOENT, std::string("the module ") + file_name + " was found neither in " + folder +
                                     " nor in " + folder + "/../lib/brennoway"};
}

common::Result<EngineModule> EngineModule::Load()
{
    auto path = FindModule(kEngineModuleName);
    if (!path)
        return path.error();
    // RTLD_NOW makes unresolved symbols fail here rather than midway through a run. RTLD_LOCAL
    // keeps the module's symbols out of the global namespace.
    void* handle = ::dlopen(path.value().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* why = ::dlerror();
        return common::Error{ENOEXEC, std::string("the module ") + path.value() +
                                          " cannot be loaded: " + (why != nullptr ? why : "unknown error")};
    }
    int (*abi)() = nullptr;
    EngineModule module;
    // Short-circuits at the first missing symbol. Every listed entry point must be present before
    // the version is checked.
    if (!Resolve(handle, "brennoway_engine_abi", abi) || !Resolve(handle, "brennoway_engine_start", module.start_) ||
        !Resolve(handle, "brennoway_engine_shutdown", module.shutdown_) ||
        !Resolve(handle, "brennoway_engine_set_close_request", module.set_close_request_) ||
        !Resolve(handle, "brennoway_engine_set_idle_exit", module.set_idle_exit_) ||
        !Resolve(handle, "brennoway_engine_set_exit_with_window", module.set_exit_with_window_))
    {
        return common::Error{ENOEXEC, "the module " + path.value() + " lacks an entry point of the engine"};
    }
    // Called only after every entry point resolved, so a foreign module is identified by its own
    // ABI function.
    if (abi() != BRENNOWAY_ENGINE_ABI)
        return common::Error{ENOEXEC, "the module " + path.value() + " belongs to another version of the program"};
    // Never closed: see the header.
    return module;
}

bool EngineModule::Start(std::string& error) const
{
    // Zeroed so that, when the module writes no reason, message[0] is NUL and the fixed text below
    // is used.
    char message[512] = {};
    // Anything other than RUNNING counts as failure here, including API_FAILED, where the engine
    // does run.
    if (start_(message, sizeof(message)) == BRENNOWAY_ENGINE_RUNNING)
        return true;
    error = message[0] != '\0' ? message : "the download engine could not be started";
    return false;
}

void EngineModule::Shutdown() const
{
    shutdown_();
}

void EngineModule::SetCloseRequest(void (*fn)(void*), void* data) const
{
    set_close_request_(fn, data);
}

void EngineModule::SetIdleExit(unsigned long idle_ms) const
{
    set_idle_exit_(idle_ms);
}

void EngineModule::SetExitWithWindow(bool on) const
{
    // The module's interface takes a C int, so the bool becomes 1 or 0.
    set_exit_with_window_(on ? 1 : 0);
}

common::Result<HostModule> HostModule::Load()
{
    auto path = FindModule(kHostModuleName);
    if (!path)
        return path.error();
    // Lazy binding: GTK and WebKit bring tens of thousands of symbols, and binding them all up front
    // costs the window a visible part of its start. A missing library still fails here.
    void* handle = ::dlopen(path.value().c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* why = ::dlerror();
        return common::Error{ENOEXEC, std::string("the module ") + path.value() +
                                          " cannot be loaded: " + (why != nullptr ? why : "unknown error")};
    }
    int (*abi)() = nullptr;
    HostModule module;
    if (!Resolve(handle, "brennoway_host_abi", abi) || !Resolve(handle, "brennoway_host_run", module.run_) ||
        !Resolve(handle, "brennoway_host_request_close", module.request_close_))
    {
        return common::Error{ENOEXEC, "the module " + path.value() + " lacks an entry point of the window host"};
    }
    if (abi() != BRENNOWAY_HOST_ABI)
        return common::Error{ENOEXEC, "the module " + path.value() + " belongs to another version of the program"};
    return module;
}

int HostModule::Run(const BrennowayHostConfig& config, std::string& why) const
{
    char message[512] = {};
    // The buffer is zeroed, so `why` is empty whenever the module writes no reason.
    const int code = run_(&config, message, sizeof(message));
    why = message;
    return code;
}

void HostModule::RequestClose() const
{
    request_close_();
}

} // namespace entry
