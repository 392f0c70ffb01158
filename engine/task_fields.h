// The members of a task object, written once for both front ends: the page's task object
// (ui_bridge/page_views.cc) and the API's (api/server/api_commands.cc) each hand in a writer of
// their own JSON, which has Signed, Unsigned, Flag, Text and Names (an array of texts) for a key and a
// value. The last members are rare (a login, a checksum, request headers): the API writes them always,
// the page only when set, since a poll's page of a thousand tasks must stay inside its size budget.
#pragma once

#include "engine/engine.h"

#include <cstdint>

namespace engine
{

enum class RareFields
{
    kAlways,  // every member in every object
    kWhenSet, // hasCredentials, checksum, verified and headers only when true or not empty
};

template <typename Writer> void WriteTaskFields(const TaskSnapshot& task, Writer& writer, RareFields rare)
{
    const auto state = static_cast<std::int32_t>(task.state);
    writer.Signed("id", task.id);
    writer.Text("url", task.url);
    writer.Text("name", task.name);
    writer.Text("path", task.path);
    writer.Unsigned("size", task.size);
    writer.Unsigned("done", task.done);
    writer.Signed("percent", PercentOf(task.done, task.size));
    writer.Unsigned("speed", task.speed);
    writer.Signed("segments", task.segmentCount);
    writer.Flag("range", task.range);
    writer.Signed("state", state);
    writer.Text("stateName", TaskStateName(state));
    writer.Text("error", task.error);
    // Added after the others, so scripts that read the older members are not disturbed.
    writer.Text("errorDetail", task.errorDetail);
    writer.Text("statusText", task.statusText);
    const bool always = rare == RareFields::kAlways;
    if (always || task.hasCredentials)
        writer.Flag("hasCredentials", task.hasCredentials);
    if (always || !task.checksum.empty())
        writer.Text("checksum", task.checksum);
    if (always || task.verified)
        writer.Flag("verified", task.verified);
    if (always || !task.headers.empty())
        writer.Names("headers", task.headers);
}

} // namespace engine
