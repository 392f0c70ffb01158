// brennoway-native-host: started by the browsers for the Brennoway extension, or by the user with
// --install-user / --uninstall-user to register it with this user's browsers.
#include "api/client/client.h"
#include "native_host/manifests.h"
#include "native_host/native_host.h"

#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

constexpr std::string_view kUsage =
    "brennoway-native-host: the link between the Brennoway browser extension and Brennoway.\n"
    "Browsers start it by themselves. Commands for the user:\n"
    "  brennoway-native-host --install-user     register it with this user's Chromium, Chrome and Firefox\n"
    "  brennoway-native-host --uninstall-user   remove that registration\n";

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 2 && (args[1] == "--install-user" || args[1] == "--uninstall-user"))
        return native_host::InstallForUser(args[1] == "--uninstall-user");
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h"))
    {
        api::WriteToStdHandle(STDOUT_FILENO, kUsage);
        return 0;
    }
    // A browser that goes away mid-reply must end us through the failed write, not a signal.
    (void)std::signal(SIGPIPE, SIG_IGN);
    if (!native_host::IsAllowedCaller(args))
    {
        const std::string reply = native_host::ForbiddenReply();
        const auto length = static_cast<std::uint32_t>(reply.size());
        api::WriteToStdHandle(STDOUT_FILENO, std::string_view(reinterpret_cast<const char*>(&length), 4));
        api::WriteToStdHandle(STDOUT_FILENO, reply);
        return 2;
    }
    api::SetEngineProgram(native_host::EngineProgramPath());
    return native_host::Serve(STDIN_FILENO, STDOUT_FILENO, native_host::EngineForwarder());
}
