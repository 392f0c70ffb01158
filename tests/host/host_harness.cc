// A tool built on the window host for the window tests: it shows a test page and prints one line
// per command the page runs ("run:<args>") and one per shutdown ("hook"), so a test can follow the
// page from outside. The page asks for instructions with "poll"; each poll answers the next line of
// the instruction file that the test appends to.
//
// host_harness <page.html> <instruction file> [launch arguments...]
#include "host/host_config.h"
#include "host/host_window.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

std::mutex g_mutex;
std::string g_instructions; // the instruction file's path
std::size_t g_consumed = 0; // guarded by g_mutex: instruction lines already answered

void PrintLine(const std::string& line)
{
    std::scoped_lock lock(g_mutex);
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

char* Copy(const std::string& text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

std::string NextInstruction()
{
    std::ifstream in(g_instructions);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::scoped_lock lock(g_mutex);
    return g_consumed < lines.size() ? lines[g_consumed++] : std::string();
}

int NativeCommand(const char* args, std::size_t /*capacity_units*/, char** reply)
{
    const std::string text = args;
    if (text == "poll")
    {
        *reply = Copy(NextInstruction());
        return 0;
    }
    PrintLine("run:" + text);
    *reply = Copy("ok");
    return 0;
}

void FreeReply(char* reply)
{
    std::free(reply);
}

void ShutdownHook()
{
    PrintLine("hook");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::ifstream page_file(argv[1]);
    std::stringstream page;
    page << page_file.rdbuf();
    const std::string page_html = page.str();
    g_instructions = argv[2];
    std::string launch;
    for (int i = 3; i < argc; ++i)
        launch += (i > 3 ? " " : "") + std::string(argv[i]);

    BrennowayHostConfig config{};
    config.launchArgs = launch.c_str();
    config.pageHtml = page_html.c_str();
    config.bridgeScript = "";
    config.styleSheet = "";
    config.defaultWidth = 800;
    config.defaultHeight = 600;
    config.backgroundColor = 0x141518;
    // Long enough that only the page's first frame can reveal the window in a test.
    config.revealTimeoutMs = 600000;
    config.revealAfterLoadMs = 600000;
    // A minute: a close that waited out the grace (the page not answering, the hook late) shows in a
    // test as a minute's wait, far beyond any delay of a loaded machine.
    config.closeGraceMs = 60000;
    config.nativeCommand = &NativeCommand;
    config.nativeFree = &FreeReply;
    config.shutdownHook = &ShutdownHook;
    config.serveFromWebFolder = 1;
    config.singleInstance = 1;
    std::string why;
    const int code = host::RunHost(config, why);
    if (code == BRENNOWAY_HOST_NO_DISPLAY)
        PrintLine("no display: " + why);
    return code;
}
