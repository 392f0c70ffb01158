// Every engine header but engine/engine.h and engine/task_fields.h includes this one: the engine's
// insides are for the engine and its tests, which define BRENNOWAY_ENGINE_INTERNAL (see
// engine/CMakeLists.txt); other modules talk to the engine through engine/engine.h alone.
#pragma once

#ifndef BRENNOWAY_ENGINE_INTERNAL
#error "an internal header of the engine; include engine/engine.h instead"
#endif
