// The --api client: its command line, its output and exit codes against a real server, and its
// behaviour towards absent, busy, broken and foreign servers. It never launches anything here (that
// would start the test binary); launching is covered end to end with the real program.
#include "api/client/client.h"
#include "api/client/wait.h"
#include "api/protocol/envelope.h"
#include "api/server/api_server.h"
#include "platform/local_socket.h"
#include "tests/api/runtime_env.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using Action = api::ApiCommandLine::Action;

// One row of the command-line table. The defaults are those of a plain call that may launch the
// engine, uses the default time-out and does not wait.
struct CommandLineCase
{
    std::vector<std::string> args; // without the program
    Action action;
    // Unused for rows whose action is kUsage, kPipeName or kNone.
    const char* body_or_error = ""; // the request body for kCall, the message for kBadArguments
    api::Launch launch = api::Launch::kAllowed;
    std::uint32_t timeout_ms = api::kDefaultTimeoutMs;
    bool wait = false;
};

// Each row's arguments are expanded and parsed. For a call, the rebuilt request JSON, launch,
// timeout and wait are compared; for bad arguments, the error message.
TEST(ClientCommandLine, Table)
{
    // "$LIST", "$EMPTY" and "$MISSING" in an argument stand for these files.
    test_support::Sandbox files;
    const std::string list = files.Join("links.txt");
    const std::string empty = files.Join("empty.txt");
    const std::string cookies = files.Join("cookies.txt");
    {
        // The link file mixes a comment, a blank line, surrounding spaces, a CRLF, an indented
        // comment and a last line without a newline. The rows expect only the three links,
        // trimmed.
        std::ofstream(list) << "# mirrors\n\n  http://f/1 \r\nhttp://f/2\n   # not a link\nhttp://f/3";
        // Holds no link at all, so an add of it carries an empty "urls" member rather than
        // failing.
        std::ofstream(empty) << "\n# nothing\n";
        std::ofstream(cookies) << "# Netscape HTTP Cookie File\nlocalhost\tFALSE\t/\tFALSE\t0\tsid\tv1\n";
    }
    // Replaces only the first occurrence of each placeholder. That is enough because no argument
    // in the table holds one twice.
    const auto expand = [&](std::string text)
    {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"$LIST", list},
                                       {"$EMPTY", empty},
                                       {"$COOKIES", cookies},
                                       {"$MISSING", files.Join("missing.txt")}})
        {
            if (const std::size_t at = text.find(from); at != std::string::npos)
                text.replace(at, from.size(), to);
        }
        return text;
    };
    constexpr bool kWait = true;
    // The expected messages contain the sandbox path, so they are built at run time. The table
    // keeps c_str pointers into these strings, which outlive the loop.
    const std::string cannot_read = "cannot read --input " + files.Join("missing.txt") + ": No such file or directory";
    const std::string cannot_read_cookies =
        "cannot read --load-cookies " + files.Join("missing.txt") + ": No such file or directory";
    constexpr auto kForbidden = api::Launch::kForbidden;
    const char* const bad = "unknown or incomplete API option";
    const char* const bad_timeout = "timeout must be 500..600000 ms";
    // As the rows show, option names ignore case ("--URL", "SET", "--WAIT") while the command name
    // is kept as written. A repeated --count keeps the last value. Several links join with "\n"
    // into "urls", while a single --url stays "url". A wait's timeoutMs defaults to 7000, one
    // second under the 8000 ms exchange. --wait-ms 30000 instead stretches the exchange to 31000.
    const CommandLineCase cases[] = {
        {{"--api"}, Action::kCall, R"({"cmd":"status"})"},
        {{"--api="}, Action::kCall, R"({"cmd":"status"})"},
        {{"--api=list", "--count=3"}, Action::kCall, R"({"cmd":"list","limit":3})"},
        {{"--api", "list", "--count", "3", "--count", "5"}, Action::kCall, R"({"cmd":"list","limit":5})"},
        {{"--api", "get", "--id", "3", "--request-id", "r1"},
         Action::kCall,
         R"({"requestId":"r1","cmd":"get","id":3})"},
        {{"--api", "get", "--id", " -3"}, Action::kCall, R"({"cmd":"get","id":-3})"},
        {{"--api", "limit", "--bytes-per-sec=2097152"}, Action::kCall, R"({"cmd":"limit","bytesPerSec":2097152})"},
        {{"--api", "config", "get"}, Action::kCall, R"({"cmd":"config","action":"get"})"},
        {{"--api", "config"}, Action::kCall, R"({"cmd":"config"})"},
        {{"--api", "config", "SET", "--max-active", "5", "--notify=off", "--speed-limit", "0", "--download-dir", "/d"},
         Action::kCall,
         R"({"cmd":"config","action":"set","maxActive":5,"notify":false,"speedLimit":0,"downloadDir":"/d"})"},
        {{"--api", "config", "set", "--notify", "On", "--download-dir="},
         Action::kCall,
         R"({"cmd":"config","action":"set","notify":true,"downloadDir":""})"},
        {{"--api", "config", "set", "--notify", "maybe"}, Action::kBadArguments, bad},
        {{"--api", "config", "set", "--max-active", "five"}, Action::kBadArguments, bad},
        {{"--api", "config", "reset"}, Action::kBadArguments, bad},
        {{"--api", "add", "--url", "http://a", "--URL", "http://b"},
         Action::kCall,
         R"({"cmd":"add","urls":"http://a\nhttp://b"})"},
        {{"--api", "add", "--id", "4", "--url", "http://a"}, Action::kCall, R"({"cmd":"add","id":4,"url":"http://a"})"},
        {{"--api", "add", "--input", "$LIST"},
         Action::kCall,
         R"({"cmd":"add","urls":"http://f/1\nhttp://f/2\nhttp://f/3"})"},
        {{"--api", "add", "--url", "http://a", "--input=$LIST", "--url=http://b", "--WAIT"},
         Action::kCall,
         R"({"cmd":"add","urls":"http://a\nhttp://f/1\nhttp://f/2\nhttp://f/3\nhttp://b"})",
         api::Launch::kAllowed,
         api::kDefaultTimeoutMs,
         kWait},
        {{"--api", "add", "--input", "$EMPTY"}, Action::kCall, R"({"cmd":"add","urls":""})"},
        {{"--api", "resume", "--id", "3", "--wait"},
         Action::kCall,
         R"({"cmd":"resume","id":3})",
         api::Launch::kAllowed,
         api::kDefaultTimeoutMs,
         kWait},
        // A wait ends a second before the exchange would give up on it, or stretches the exchange.
        {{"--api", "wait", "--after", "5"}, Action::kCall, R"({"cmd":"wait","after":5,"timeoutMs":7000})"},
        {{"--api", "wait", "--after=5", "--wait-ms", "100"},
         Action::kCall,
         R"({"cmd":"wait","after":5,"timeoutMs":100})"},
        {{"--api", "wait", "--wait-ms", "30000"},
         Action::kCall,
         R"({"cmd":"wait","timeoutMs":30000})",
         api::Launch::kAllowed,
         31000},
        {{"--api", "wait", "--wait-ms", "30000", "--timeout", "20000"},
         Action::kBadArguments,
         "--wait-ms must end 1000 ms before --timeout"},
        {{"--api", "add", "--input", "$MISSING"}, Action::kBadArguments, cannot_read.c_str()},
        // A browser's session: the headers travel as one member, the cookie file as its text.
        {{"--api", "add", "--url", "http://a", "--referer", "http://r/", "--header", "X-A: 1", "--user-agent=UA",
          "--header=X-B: 2", "--load-cookies", "$COOKIES", "--file-name", "f.bin"},
         Action::kCall,
         R"({"cmd":"add","url":"http://a","referer":"http://r/","userAgent":"UA","fileName":"f.bin",)"
         R"("headers":"X-A: 1\nX-B: 2","cookies":"# Netscape HTTP Cookie File\nlocalhost\tFALSE\t/\tFALSE\t0\tsid\tv1\n"})"},
        {{"--api", "add", "--url", "http://a", "--load-cookies", "$MISSING"},
         Action::kBadArguments,
         cannot_read_cookies.c_str()},
        {{"--api", "add", "--url", "http://a", "--load-cookies="}, Action::kBadArguments, bad},
        {{"--api", "add", "--url", "http://a", "--header", "X-A: 1\r\nHost: b"},
         Action::kBadArguments,
         "--header holds a line break"},
        {{"--api", "list", "--referer", "http://r/"},
         Action::kBadArguments,
         "--referer, --user-agent, --header, --load-cookies and --file-name apply to add only"},
        {{"--api", "add", "--input"}, Action::kBadArguments, bad},
        {{"--api", "list", "--wait"}, Action::kBadArguments, "--wait applies to add and resume only"},
        {{"--api", "status", "--input", "$LIST"}, Action::kBadArguments, "--input applies to add only"},
        {{"--api", "add", "--wait=1"}, Action::kBadArguments, bad},
        {{"--api", "add", "--url="}, Action::kCall, R"({"cmd":"add","url":""})"},
        {{"--api", "add", "--url=a=b"}, Action::kCall, R"({"cmd":"add","url":"a=b"})"},
        {{"--api", "--json"}, Action::kCall, R"({"cmd":"--json"})"},
        {{"--API", "Status", "--JSON", "--No-Launch"}, Action::kCall, R"({"cmd":"Status"})", kForbidden},
        {{"--no-launch", "--api", "list"}, Action::kCall, R"({"cmd":"list"})", kForbidden},
        {{"--api", "status", "--pipe-name"}, Action::kCall, R"({"cmd":"status"})"},
        {{"--api", "status", "--timeout=600000"}, Action::kCall, R"({"cmd":"status"})", api::Launch::kAllowed, 600000},
        {{"--api", "status", "--timeout", "500"}, Action::kCall, R"({"cmd":"status"})", api::Launch::kAllowed, 500},
        {{"--api", "status", "--timeout", " 700"}, Action::kCall, R"({"cmd":"status"})", api::Launch::kAllowed, 700},
        {{"--api", "status", "--timeout="}, Action::kCall, R"({"cmd":"status"})"},
        {{"--api", "status", "--request-id="}, Action::kCall, R"({"cmd":"status"})"},
        {{"--api", "status", "--timeout", "499"}, Action::kBadArguments, bad_timeout},
        {{"--api", "status", "--timeout=600001"}, Action::kBadArguments, bad_timeout},
        {{"--api", "status", "--timeout", "700ms"}, Action::kBadArguments, bad_timeout},
        {{"--api", "status", "--timeout", "-"}, Action::kBadArguments, bad_timeout},
        {{"--api", "add", "--url"}, Action::kBadArguments, bad},
        {{"--api", "get", "--id", "abc"}, Action::kBadArguments, bad},
        {{"--api", "get", "--id", ""}, Action::kBadArguments, bad},
        {{"--api", "get", "--id", "3x"}, Action::kBadArguments, bad},
        {{"--api", "get", "--id", "3 "}, Action::kBadArguments, bad},
        {{"--api", "get", "--idx=3"}, Action::kBadArguments, bad},
        {{"--api", "list", "extra"}, Action::kBadArguments, bad},
        {{"--api", ""}, Action::kBadArguments, bad},
        {{"--api", "--timeout", "900"}, Action::kBadArguments, bad},
        {{"--api", "help"}, Action::kUsage},
        {{"--api", "HELP", "--bogus"}, Action::kBadArguments, bad},
        {{"--api", "--help"}, Action::kUsage},
        {{"--api", "list", "-H"}, Action::kUsage},
        {{"--help"}, Action::kUsage},
        {{"--pipe-name"}, Action::kPipeName},
        {{"--api=", "--pipe-name"}, Action::kPipeName},
        {{"-x"}, Action::kNone},
        {{}, Action::kNone},
    };
    for (const CommandLineCase& c : cases)
    {
        // The program name is prepended as argv[0], as main would receive it.
        std::vector<std::string> args = {"brennoway"};
        for (const std::string& arg : c.args)
            args.push_back(expand(arg));
        // Built from the unexpanded arguments, so a failure names the row as it reads in the
        // table.
        std::string shown;
        for (const std::string& arg : c.args)
            shown += "[" + arg + "]";
        const api::ApiCommandLine parsed = api::ParseApiCommandLine(args);
        // ASSERT stops at the first wrong action, because the later fields mean nothing for a row
        // parsed the wrong way.
        ASSERT_EQ(parsed.action, c.action) << shown;
        if (c.action == Action::kCall)
        {
            EXPECT_EQ(api::BuildRequestJson(parsed.request_id, parsed.cmd, parsed.arguments), c.body_or_error) << shown;
            EXPECT_EQ(parsed.launch, c.launch) << shown;
            EXPECT_EQ(parsed.timeout_ms, c.timeout_ms) << shown;
            EXPECT_EQ(parsed.wait, c.wait) << shown;
        }
        else if (c.action == Action::kBadArguments)
        {
            EXPECT_EQ(parsed.error_message, c.body_or_error) << shown;
        }
    }
}

// "--input -" reads the links from standard input.
TEST(ClientCommandLine, InputFromStandardInput)
{
    int fds[2];
    // The write end is closed before parsing, so the parser reads the text and then sees end of
    // file instead of waiting.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string text = "http://s/1\r\n# comment\n\nhttp://s/2";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Standard input is saved and restored around the parse, so later tests keep the real one.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    const api::ApiCommandLine parsed = api::ParseApiCommandLine({"brennoway", "--api", "add", "--input", "-"});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_EQ(parsed.action, Action::kCall) << parsed.error_message;
    EXPECT_EQ(api::BuildRequestJson(parsed.request_id, parsed.cmd, parsed.arguments),
              R"({"cmd":"add","urls":"http://s/1\nhttp://s/2"})");
}

TEST(ClientCommandLine, SocketOption)
{
    // --socket takes its value in either form, ignores case and may come before --api. An empty or
    // missing value makes the line bad arguments and leaves socket_path empty.
    const struct
    {
        std::vector<std::string> args;
        Action action;
        std::string socket_path;
    } cases[] = {
        {{"brennoway", "--api", "status", "--socket", "/tmp/bw.sock"}, Action::kCall, "/tmp/bw.sock"},
        {{"brennoway", "--SOCKET=/tmp/x y", "--api", "list"}, Action::kCall, "/tmp/x y"},
        {{"brennoway", "--api", "status"}, Action::kCall, ""},
        {{"brennoway", "--api", "status", "--socket="}, Action::kBadArguments, ""},
        {{"brennoway", "--api", "status", "--socket"}, Action::kBadArguments, ""},
    };
    for (const auto& c : cases)
    {
        const api::ApiCommandLine parsed = api::ParseApiCommandLine(c.args);
        EXPECT_EQ(parsed.action, c.action) << c.args.back();
        EXPECT_EQ(parsed.socket_path, c.socket_path) << c.args.back();
    }
}

TEST(ClientCommandLine, UsageText)
{
    // Compared byte for byte, so any change to the help text must be made here too.
    EXPECT_EQ(api::ClientUsageText(),
              "Brennoway API client\n"
              "  brennoway --api <cmd> [options]\n"
              "  brennoway --pipe-name\n"
              "commands: status list get add pause resume remove pauseAll resumeAll\n"
              "          limit config openDir clearDone wait\n"
              "common: --no-launch --timeout <ms> --request-id <id> --json --socket <path>\n"
              "add:    --url <http-or-https-url> (repeatable), --input <file> (- = stdin)\n"
              "        --checksum sha-256=<hex> (sha-512, sha-1; with one --url)\n"
              "        --referer <url> --user-agent <text> --header 'Name: value' (repeatable)\n"
              "        --load-cookies <Netscape cookie file> --file-name <name> (with one --url)\n"
              "add/resume: --wait (until each task is done, failed or canceled)\n"
              "get/pause/resume/remove: --id <task-id>\n"
              "list:   --count <n>\n"
              "limit:  --bytes-per-sec <n> (0 means unlimited)\n"
              "config: get | set [--speed-limit <bytes/s>] [--max-active <1-10>]\n"
              "        [--download-dir <absolute folder>] [--notify on|off]\n"

              "wait:   --after <change> --wait-ms <ms> (answers {\"change\":N} once the\n"
              "        engine's change number differs from <change>, or at the deadline)\n");
}

// Runs the client's whole command line; captures what it writes.
struct ClientRun
{
    // -100 tells a run that never reached RunApiCommandLine apart from any code the client
    // returns.
    int exit_code = -100;
    std::string out;
    std::string err;
};

// Builds a null-terminated argv like the one main receives. Its pointers point into args, which
// outlives the call. gtest's capture catches what the in-process client prints.
ClientRun RunClient(std::vector<std::string> args)
{
    args.insert(args.begin(), "brennoway");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    ClientRun run;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run.exit_code = api::RunApiCommandLine(static_cast<int>(args.size()), argv.data());
    run.out = ::testing::internal::GetCapturedStdout();
    run.err = ::testing::internal::GetCapturedStderr();
    return run;
}

// The exact stderr line the client writes for a failure found on its own side: cmd "cli",
// elapsedMs 0, and this process's pid, since the client runs in-process. The message is inserted
// as is, so it must need no JSON escaping.
std::string ErrorLine(const std::string& code, const std::string& message)
{
    return R"({"api":"Brennoway.Api.v1","cmd":"cli","ok":false,"pid":)" + std::to_string(::getpid()) +
           R"(,"elapsedMs":0,"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// The command "fail" returns an error answer. Any other command has its cmd and members rebuilt as
// JSON into data, so the test can see what the server received.
bool EchoHandler(const api::ApiRequest& request, api::ApiResponse& response, void*)
{
    if (request.cmd == "fail")
    {
        response.ok = false;
        response.code = "nope";
        response.message = "failed on purpose";
        return true;
    }
    response.data = api::BuildRequestJson("", request.cmd, request.members);
    return true;
}

class ClientTest : public ::testing::Test
{
protected:
    // Empty when the path cannot be computed, which makes the socket calls in the tests fail.
    std::string SocketPath() const
    {
        auto path = api::PipeNameFor(api::kAppName);
        return path ? path.value() : std::string();
    }

    // Lives for each whole test. LocalOutcomes shows that the client's socket path lies in the
    // folder this object provides.
    test_api::PrivateRuntimeDir runtime_;
};

TEST_F(ClientTest, PrintsTheResponseAndExitsByItsOk)
{
    api::ApiServer server;
    std::string error;
    ASSERT_TRUE(server.Start(api::kAppName, &EchoHandler, nullptr, error)) << error;
    const std::string pid = std::to_string(::getpid());

    // echo is no command the client knows, yet its --id and --url still arrive as members.
    // --no-launch guarantees nothing is started if the server were missing.
    ClientRun ok = RunClient({"--api", "echo", "--id=5", "--url", "http://h/x", "--request-id", "r9", "--no-launch"});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.err, "");
    ASSERT_FALSE(ok.out.empty());
    EXPECT_EQ(ok.out.back(), '\n');
    // Only the part before "elapsedMs" is compared exactly, since the elapsed time varies.
    EXPECT_EQ(ok.out.substr(0, ok.out.find("\"elapsedMs\"")),
              R"({"api":"Brennoway.Api.v1","requestId":"r9","cmd":"echo","ok":true,"pid":)" + pid + ",");
    EXPECT_NE(ok.out.find(R"("data":{"cmd":"echo","id":5,"url":"http://h/x"}})"
                          "\n"),
              std::string::npos)
        << ok.out;

    ClientRun failed = RunClient({"--api", "fail", "--no-launch"});
    // An answer with ok false still goes to stdout, and the exit code becomes 2.
    EXPECT_EQ(failed.exit_code, 2);
    EXPECT_EQ(failed.err, "");
    EXPECT_NE(failed.out.find(R"("error":{"code":"nope","message":"failed on purpose"}})"
                              "\n"),
              std::string::npos);

    ClientRun ping = RunClient({"--api", "ping", "--no-launch"});
    EXPECT_EQ(ping.exit_code, 0);
    // The answer is {"pong":true}, not an echo, so ping never reaches EchoHandler.
    EXPECT_NE(ping.out.find(R"("data":{"pong":true}})"), std::string::npos);
}

TEST_F(ClientTest, LocalOutcomes)
{
    // Local outcomes need no server. Help and the pipe name exit 0, and bad arguments exit 2 with
    // the error on stderr only.
    const ClientRun usage = RunClient({"--api", "help"});
    EXPECT_EQ(usage.exit_code, 0);
    EXPECT_EQ(usage.out, api::ClientUsageText());

    const ClientRun pipe = RunClient({"--pipe-name"});
    EXPECT_EQ(pipe.exit_code, 0);
    EXPECT_EQ(pipe.out, SocketPath() + "\n");
    EXPECT_EQ(pipe.out, runtime_.Path() + "/Brennoway.Api.v1." + std::to_string(::getuid()) + "\n");

    const ClientRun bad = RunClient({"--api", "get", "--id", "x"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, ErrorLine("bad_arguments", "unknown or incomplete API option"));

    const ClientRun timeout = RunClient({"--api", "status", "--timeout=1"});
    EXPECT_EQ(timeout.exit_code, 2);
    EXPECT_EQ(timeout.err, ErrorLine("bad_arguments", "timeout must be 500..600000 ms"));

    // A line that is not an API command line returns -1 and prints nothing, leaving the program to
    // treat it otherwise.
    const ClientRun nothing = RunClient({"-x"});
    EXPECT_EQ(nothing.exit_code, -1);
    EXPECT_EQ(nothing.out + nothing.err, "");
}

// Answers an add with the number of links it carried, so that an answer stays small.
bool CountingHandler(const api::ApiRequest& request, api::ApiResponse& response, void*)
{
    const std::string urls = request.members.GetString("urls", "");
    // Newlines plus one for a non-empty list: "a\nb" counts 2, and "" counts 0.
    const auto links = std::count(urls.begin(), urls.end(), '\n') + (urls.empty() ? 0 : 1);
    response.data = "{\"links\":" + std::to_string(links) + "}";
    return true;
}

// A link file under the 4 MiB a file may hold whose request grows past one frame once escaped (every
// quote takes two bytes). Without --wait the client sends it as several adds that each fit, in the
// order of the links, one answer line each; with --wait (which needs one answer naming every task) it
// says the request is too large and how to split it, instead of reporting that no engine runs.
TEST_F(ClientTest, ALinkFileThatOutgrowsTheFrameOnceEscapedIsSentInParts)
{
    api::ApiServer server;
    std::string error;
    ASSERT_TRUE(server.Start(api::kAppName, &CountingHandler, nullptr, error)) << error;
    test_support::Sandbox files;
    const std::string list = files.Join("links.txt");
    std::int64_t written_links = 0;
    {
        std::ofstream out(list);
        // Each line is 211 bytes, 201 of them quotes. Escaped for JSON, its link grows from 210 to
        // 411 bytes, nearly twice its size.
        const std::string line = "http://h/\"" + std::string(200, '"') + "\n";
        std::size_t written = 0;
        // 4194106 bytes keeps the file under 4 MiB. At 211 bytes a line the loop writes 19877
        // links, 4194047 bytes.
        while (written + line.size() <= 4194106)
        {
            out << line;
            written += line.size();
            ++written_links;
        }
    }
    const ClientRun run = RunClient({"--api", "add", "--input", list, "--no-launch"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::int64_t answered_links = 0;
    int lines = 0;
    // Sums the number after each `"links":`, whose 8 characters stoll skips, and counts the
    // answers.
    for (std::size_t at = run.out.find("\"links\":"); at != std::string::npos; at = run.out.find("\"links\":", at + 1))
    {
        answered_links += std::stoll(run.out.substr(at + 8));
        ++lines;
    }
    EXPECT_GE(lines, 2);
    // Exactly one newline per answer: each part is answered on a line of its own, and nothing else
    // is printed.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), lines);
    EXPECT_EQ(answered_links, written_links);

    // With --wait the same file is refused before sending: exit 2, request_too_large, and advice
    // naming "split -l".
    const ClientRun waited = RunClient({"--api", "add", "--input", list, "--wait", "--no-launch"});
    EXPECT_EQ(waited.exit_code, 2);
    EXPECT_EQ(waited.out, "");
    EXPECT_NE(waited.err.find(R"("code":"request_too_large")"), std::string::npos) << waited.err;
    EXPECT_NE(waited.err.find("split -l"), std::string::npos) << waited.err;
}

// Another engine's socket (an SSH-forwarded one, say) is chosen by --socket or BRENNOWAY_SOCKET; the
// per-user socket of this client stays untouched.
TEST_F(ClientTest, SocketOptionAndEnvironmentReachAnotherSocket)
{
    api::ApiServer server;
    std::string error;
    ASSERT_TRUE(server.Start(api::kAppName, &EchoHandler, nullptr, error)) << error;
    // The server's path is taken before a second runtime folder replaces the one the client
    // resolves.
    const std::string elsewhere = SocketPath();
    test_api::PrivateRuntimeDir other_user_session; // this client's own folder now holds no socket
    ASSERT_NE(SocketPath(), elsewhere);

    const ClientRun by_option = RunClient({"--api", "ping", "--socket", elsewhere, "--no-launch"});
    EXPECT_EQ(by_option.exit_code, 0) << by_option.err;
    EXPECT_NE(by_option.out.find(R"("data":{"pong":true}})"), std::string::npos);

    ::setenv(api::kSocketEnvironment, elsewhere.c_str(), 1);
    const ClientRun by_environment = RunClient({"--api", "echo", "--id=7"});
    ::unsetenv(api::kSocketEnvironment);
    EXPECT_EQ(by_environment.exit_code, 0) << by_environment.err;
    EXPECT_NE(by_environment.out.find(R"("data":{"cmd":"echo","id":7}})"), std::string::npos) << by_environment.out;

    // The own folder holds no socket, so this run ends unavailable with exit code 3.
    const ClientRun own = RunClient({"--api", "ping", "--no-launch", "--timeout", "500"});
    EXPECT_EQ(own.exit_code, 3);
    // A path of 201 bytes cannot fit sun_path, and the client says so instead of trying to
    // connect.
    const ClientRun too_long = RunClient({"--api", "ping", "--socket", "/" + std::string(200, 'x')});
    EXPECT_EQ(too_long.exit_code, 3);
    EXPECT_NE(too_long.err.find("socket path is too long"), std::string::npos) << too_long.err;
}

TEST_F(ClientTest, QuitWithNoEngineStartsNothingAndSaysSo)
{
    const auto before = std::chrono::steady_clock::now();
    // quit with no engine ends at once, with exit 3 and "no engine is running" on stderr.
    const ClientRun run = RunClient({"--api", "quit"});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, ErrorLine("unavailable", "no engine is running"));
    // Answered at once: no engine was started and waited for (the budget is 8 s).
    EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
}

TEST_F(ClientTest, AbsentServerTimesOutWithoutLaunching)
{
    // Two rounds: first with no socket file, then after a listener was made at the path and
    // dropped at the closing brace. Both must end the same way.
    for (const bool stale_file : {false, true})
    {
        if (stale_file)
        {
            auto dead = platform::ListenLocal(SocketPath());
            ASSERT_TRUE(dead);
        }
        const auto before = std::chrono::steady_clock::now();
        const ClientRun run = RunClient({"--api", "status", "--no-launch", "--timeout", "500"});
        const auto spent = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(run.exit_code, 3);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, ErrorLine("unavailable", "app is not running or API server is unavailable"));
        // The client keeps trying for about its 500 ms budget rather than giving up at the first
        // failure.
        EXPECT_GE(spent, 450ms);
        EXPECT_LT(spent, 6s); // well before the default time-out of 8 s
    }
}

TEST_F(ClientTest, BusyServerTimesOut)
{
    // A server that never accepts: its one backlog slot is taken, so further clients find it busy.
    auto listener = platform::ListenLocal(SocketPath());
    ASSERT_TRUE(listener);
    auto waiting = platform::ConnectLocal(SocketPath());
    ASSERT_TRUE(waiting);
    auto busy = platform::ConnectLocal(SocketPath());
    ASSERT_FALSE(busy);
    ASSERT_EQ(busy.error().code, EAGAIN);

    const auto before = std::chrono::steady_clock::now();
    // Called directly so the exchange's own error text can be checked.
    const api::Exchange exchange =
        api::ExchangeWithServer(api::kAppName, "{\"cmd\":\"status\"}", 500, api::Launch::kForbidden);
    EXPECT_FALSE(exchange.ok);
    EXPECT_EQ(exchange.error, "pipe busy or timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms); // ticks are whole milliseconds
}

// A server written by hand, for the answers the real one never gives.
class OneShotServer
{
public:
    // kCloseAfterRequest reads the request and returns, closing the connection unanswered.
    // kOversizedLength writes six raw bytes ending in "{}".
    enum class Answer
    {
        kEmptyFrame,
        kCloseAfterRequest,
        kOversizedLength,
        kNeverAnswer,
    };

    // Listens in the constructor, so the socket exists before the client runs. The thread serves
    // one connection and waits at most 5 s for it.
    OneShotServer(const std::string& path, Answer answer)
    {
        auto listener = platform::ListenLocal(path);
        EXPECT_TRUE(listener);
        if (!listener)
            return;
        listener_ = std::move(listener.value());
        thread_ = std::thread(
            [this, answer]
            {
                pollfd p{listener_.fd.Get(), POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1)
                    return;
                platform::UniqueFd connection(::accept4(listener_.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
                std::string request;
                if (!api::ReadFrame(connection.Get(), request))
                    return;
                if (answer == Answer::kEmptyFrame)
                    (void)api::WriteFrame(connection.Get(), "");
                else if (answer == Answer::kOversizedLength)
                    (void)platform::SendExact(connection.Get(), "\x01\x00\x40\x00{}", 6);
                else if (answer == Answer::kNeverAnswer)
                {
                    // Waits until the client's end closes or 10 s pass, so the connection stays
                    // open while the client times out.
                    pollfd gone{connection.Get(), POLLIN, 0}; // until the client gives up
                    (void)::poll(&gone, 1, 10000);
                }
            });
    }
    // Joining here ensures each server has finished before the next is built on the same path.
    // listener_ is destroyed only after this body.
    ~OneShotServer()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    platform::LocalListener listener_;
    std::thread thread_;
};

TEST_F(ClientTest, BrokenAnswers)
{
    struct Case
    {
        OneShotServer::Answer answer;
        const char* message;
    };
    // An empty answer frame reads as "app is not running". A closed connection and the oversized
    // frame both read as a failure to read the response.
    const Case cases[] = {
        {OneShotServer::Answer::kEmptyFrame, "app is not running"},
        {OneShotServer::Answer::kCloseAfterRequest, "failed to read response"},
        {OneShotServer::Answer::kOversizedLength, "failed to read response"},
    };
    for (const Case& c : cases)
    {
        // Built inside the loop, so each case gets a fresh listener on the same path and is joined
        // before the next case starts.
        OneShotServer server(SocketPath(), c.answer);
        const ClientRun run = RunClient({"--api", "status", "--no-launch", "--timeout", "2000"});
        EXPECT_EQ(run.exit_code, 3) << c.message;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, ErrorLine("unavailable", c.message));
    }
}

// The time-out covers the whole exchange: a server that takes the request and never answers cannot
// hold the client past it.
TEST_F(ClientTest, TimeoutCoversWaitingForTheAnswer)
{
    OneShotServer server(SocketPath(), OneShotServer::Answer::kNeverAnswer);
    const auto before = std::chrono::steady_clock::now();
    // The 500 ms budget must also end the wait for an answer that never comes.
    const ClientRun run = RunClient({"--api", "status", "--no-launch", "--timeout", "500"});
    const auto spent = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, ErrorLine("unavailable", "timed out waiting for response"));
    EXPECT_GE(spent, 450ms);
    EXPECT_LT(spent, 6s); // well before the default time-out of 8 s
}

// The server's uid is read when it listens, so a process that binds as root and then becomes
// another user before listening stands in for another user's server that root's client reaches.
TEST_F(ClientTest, RefusesAServerOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    const std::string path = SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps a terminating null after the copied path, as long as the path is
    // shorter than sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Plain system calls only: the parent has threads.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(10);
        // The group is dropped before the user, because a process that is no longer root cannot
        // change its group afterwards. Exit codes 10 and 11 tell the failing step apart.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 0) != 0)
            ::_exit(11);
        // The byte tells the parent the socket is listening. Until then a connect could land
        // before listen.
        const char one = 1;
        (void)!::write(ready[1], &one, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // If the child exits without writing, read returns 0, since no write end is left open, and the
    // test stops here.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    const api::Exchange exchange =
        api::ExchangeWithServer(api::kAppName, "{\"cmd\":\"status\"}", 2000, api::Launch::kForbidden);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(exchange.ok);
    // 13 is EACCES on Linux: the connection to another user's server is refused.
    EXPECT_EQ(exchange.error, "pipe connect failed (13)");
}

} // namespace

namespace
{

struct ProgressCase
{
    api::ProgressFigures figures;
    int width;
    const char* line;
};

// The progress line for fixed figures: the name cut or padded to its column (a CJK character takes
// two cells), the percent, the speed and the time left while moving, else the state.
TEST(ProgressLine, Table)
{
    constexpr std::uint64_t MiB = std::uint64_t{1024} * 1024;
    // Worked from the rows: 5 MiB left at 2 MiB/s is 2.5 s, shown as 0:03. 4000 MiB left at 1
    // MiB/s is 4000 s, shown as 1:06:40. With no total the percent shows "--%", and a zero speed
    // shows "--:--".
    const ProgressCase cases[] = {
        {{"a.zip", 10 * MiB, 5 * MiB, 2 * MiB, 2, ""}, 60, "a.zip                          50%    2.0 MiB/s  0:03"},
        {{"a.zip", 0, 0, 0, 0, ""}, 60, "a.zip                          --%               queued"},
        {{"http://h/x", 0, 0, 0, 1, ""}, 60, "http://h/x                     --%        0 B/s  --:--"},
        {{"big.iso", 4096 * MiB, 1 * MiB, 1000, 2, ""}, 60, "big.iso                         0%     1000 B/s  --:--"},
        {{"big.iso", 4096 * MiB, 96 * MiB, 1 * MiB, 2, ""},
         60,
         "big.iso                         2%    1.0 MiB/s  1:06:40"},
        {{"done.bin", 7, 7, 0, 4, ""}, 60, "done.bin                      100%               done"},
        {{"p.bin", 100, 30, 0, 3, ""}, 60, "p.bin                          30%               paused"},
        {{"x.bin", 100, 30, 0, 6, ""}, 60, "x.bin                          30%               canceled"},
        {{"e.bin", 0, 0, 0, 5, "服务器未返回文件大小"},
         60,
         "e.bin                          --%  error: 服务器未返回文\u2026"},
        {{"一个很长很长很长很长很长很长的文件名.zip", 100, 1, 1536, 2, ""},
         60,
         "一个很长很长很长很长很长很\u2026     1%    1.5 KiB/s  0:01"},
        {{"a-name-that-is-far-too-long-for-its-column.tar.gz", 100, 100, 0, 4, ""},
         40,
         "a-name-that\u2026  100%               done"},
    };
    // The row's name is printed with any failure to identify the row.
    for (const ProgressCase& c : cases)
        EXPECT_EQ(api::FormatProgressLine(c.figures, c.width), c.line) << c.figures.name;
}

TEST(ProgressLine, SpeedAndTimeLeft)
{
    EXPECT_EQ(api::FormatSpeed(0), "0 B/s");
    EXPECT_EQ(api::FormatSpeed(1023), "1023 B/s");
    // From 1024 B/s up, speed is shown in binary units with one decimal.
    EXPECT_EQ(api::FormatSpeed(1024), "1.0 KiB/s");
    EXPECT_EQ(api::FormatSpeed(5ull * 1024 * 1024 * 1024), "5.0 GiB/s");
    EXPECT_EQ(api::FormatRemaining(100, 40, 0), "--:--");
    // 60 bytes left at 7 B/s is about 8.6 s, shown rounded up as 0:09. A speed of 0 gives "--:--".
    EXPECT_EQ(api::FormatRemaining(100, 40, 7), "0:09");
    EXPECT_EQ(api::FormatRemaining(3600, 0, 1), "1:00:00");
    // One hour left prints in full, but 100 hours left prints "--:--".
    EXPECT_EQ(api::FormatRemaining(100ull * 3600, 0, 1), "--:--");
}

} // namespace
