#include "entry/entry.h"

#include "api/client/client.h"
#include "common/text.h"
#include "entry/manual.h"
#include "entry/show_manual.h"
#include "entry/window_mode.h"
#include "platform/process.h"

#include <string_view>

namespace entry
{

Mode ChooseMode(int argc, char** argv)
{
    if (argc < 2 || argv[1] == nullptr)
        return Mode::kWindow;
    const std::string_view first = argv[1];
    if (first.empty() || (first[0] != '-' && first[0] != '/'))
        return Mode::kWindow;
    return common::EqualsIgnoreAsciiCase(first, "--gui") ? Mode::kWindow : Mode::kCommandLine;
}

std::string LaunchText(int argc, char** argv)
{
    std::string text;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i)
    {
        // Each link on a line of its own: a desktop entry's %U hands several, and the box reads one a line.
        const bool link = common::StartsWithIgnoreAsciiCase(argv[i], "http://") ||
                          common::StartsWithIgnoreAsciiCase(argv[i], "https://");
        if (i > 1)
            text.push_back(link ? '\n' : ' ');
        text += argv[i];
    }
    const std::size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

bool IsHelpRequested(int argc, char** argv)
{
    for (int i = 1; i < argc && argv[i] != nullptr; ++i)
    {
        std::string_view arg = argv[i];
        if (arg.empty() || (arg[0] != '-' && arg[0] != '/'))
            continue;
        const std::size_t rest = arg.find_first_not_of("-/");
        if (rest == std::string_view::npos)
            continue;
        arg.remove_prefix(rest);
        if (arg == "?" || common::EqualsIgnoreAsciiCase(arg, "help") || common::EqualsIgnoreAsciiCase(arg, "h"))
            return true;
    }
    return false;
}

int RunCommandLineMode(int argc, char** argv)
{
    if (!IsHelpRequested(argc, argv))
    {
        const int result = api::RunApiCommandLine(argc, argv);
        return result < 0 ? 0 : result;
    }
    ShowManual(ManualText());
    return 0;
}

int RunProcess(int argc, char** argv)
{
    // Every mode writes to pipes and sockets whose reader may be gone; that must be an EPIPE, not death.
    platform::IgnoreSigpipe();
    // "--headless" begins with "-" like every command-line option, so it is told apart first.
    if (IsHeadlessRequest(argc, argv))
        return RunHeadless(HeadlessStartOf(argc, argv));
    if (ChooseMode(argc, argv) == Mode::kCommandLine)
        return RunCommandLineMode(argc, argv);
    return RunWindowMode(LaunchText(argc, argv));
}

} // namespace entry
