// The members of a task object, written once for both front ends: the page's task object
// (ui_bridge/page_views.cc) and the API's (api/server/api_commands.cc) each hand in a writer of
// their own JSON, which has Signed, Unsigned, Flag and Text for a key and a value.
#pragma once

#include "engine/engine.h"

#include <cstdint>

namespace engine
{

template <typename Writer> void WriteTaskFields(const TaskSnapshot& task, Writer& writer)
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
}

} // namespace engine
