/*
 * Checks the exact JSON text that the host's reply builders and message handlers return, comparing
 * whole strings so field order and escaping are fixed too. The handler cases also check side
 * effects: which settings file gets written, and what a MediaServer mapping returns with and
 * without the HTTP prefix.
 */
#include "host/service_replies.h"
#include "tests/support/chinese_texts.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host
{
namespace
{

TEST(ServiceReplies, ShapesAndEscaping)
{
    // Quotes and backslashes in ids and paths are escaped and non-ASCII is kept as is. A form feed
    // becomes a space while newline and tab keep their escapes. "path" repeats the first of
    // "paths", or is empty when there are none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {PickReply("p\"1", false, {"/a/中.txt", "/b/c\\d"}),
         R"({"type":"pick","id":"p\"1","cancel":false,"path":"/a/中.txt","paths":["/a/中.txt","/b/c\\d"]})"},
        {PickReply("p2", true, {}), R"({"type":"pick","id":"p2","cancel":true,"path":"","paths":[]})"},
        {ActionReply("x1", true), R"({"type":"action","id":"x1","ok":true})"},
        {ClipboardReply("c1", true, "line\n\"q\"\ttab\x0c"),
         R"({"type":"clipboard","id":"c1","ok":true,"text":"line\n\"q\"\ttab "})"},
        {DropEvent({"/x y/1", "/2"}), R"({"type":"drop","paths":["/x y/1","/2"]})"},
        {DropEvent({}), R"({"type":"drop","paths":[]})"},
    };
    for (const auto& [got, want] : cases)
        EXPECT_EQ(got, want);
}

TEST(ServiceReplies, WinPrefSetsWhatItIsGivenAndStoresBoth)
{
    struct Case
    {
        std::string message;
        SaveFlags before;
        SaveFlags after;
        bool writes;
    };
    // "get" changes and writes nothing, and "set" changes only the flags it names but stores both.
    // "op" is matched case-sensitively, so "SET" changes and writes nothing.
    const std::vector<Case> cases = {
        {R"({"type":"winpref","id":"w1","op":"get"})", {true, false}, {true, false}, false},
        {R"({"type":"winpref","id":"w1","op":"set","saveSize":false})", {true, true}, {false, true}, true},
        {R"({"type":"winpref","id":"w1","op":"set","saveSize":true,"savePos":false})",
         {false, true},
         {true, false},
         true},
        {R"({"type":"winpref","id":"w1","op":"SET","saveSize":false})", {true, true}, {true, true}, false},
    };
    for (const Case& c : cases)
    {
        test_support::Sandbox box;
        // Each case gets a fresh sandbox, so the file exists afterwards only if this handler call
        // wrote it.
        const SettingsStore store(box.Join("s.ini"));
        SaveFlags flags = c.before;
        const std::string reply = HandleWinPref(c.message, flags, store);
        EXPECT_EQ(reply, std::string(R"({"type":"action","id":"w1","ok":true,"saveSize":)") +
                             (c.after.save_size ? "true" : "false") +
                             ",\"savePos\":" + (c.after.save_pos ? "true" : "false") + "}")
            << c.message;
        EXPECT_EQ(test_support::Sandbox::Exists(box.Join("s.ini")), c.writes) << c.message;
        if (c.writes)
        {
            EXPECT_EQ(store.LoadSaveFlags().save_size, c.after.save_size) << c.message;
            EXPECT_EQ(store.LoadSaveFlags().save_pos, c.after.save_pos) << c.message;
        }
    }
}

TEST(ServiceReplies, MapFolderAnswersItsBaseUrl)
{
    test_support::Sandbox box;
    box.WriteFile("f/a.mp4", "x");
    services::MediaServer server;
    const std::string prefix = "http://127.0.0.1:4711/0123456789abcdef0123456789abcdef/";
    const std::string folder = box.Join("f");
    // An empty prefix means the HTTP channel is not up. The handler refuses with an error message
    // and maps nothing, so the next call still gets id 1.
    EXPECT_EQ(HandleMapFolder(R"({"type":"mapFolder","id":"m1","path":")" + folder + R"("})", server, ""),
              R"({"type":"result","id":"m1","ok":false,"message":"媒体通道尚未就绪"})");
    // A file path is accepted. The base URL is the prefix plus the new id and a slash, and "host"
    // is the prefix's host and port.
    EXPECT_EQ(HandleMapFolder(R"({"type":"mapFolder","id":"m2","path":")" + folder + R"(/a.mp4"})", server, prefix),
              R"({"type":"result","id":"m2","ok":true,"host":"127.0.0.1:4711","baseUrl":")" + prefix + R"(1/"})");
    // A path that does not exist gets an error reply with its own message.
    EXPECT_EQ(HandleMapFolder(R"({"type":"mapFolder","id":"m3","path":"/no/such/folder"})", server, prefix),
              R"({"type":"result","id":"m3","ok":false,"message":"路径不存在"})");
}

} // namespace
} // namespace host
