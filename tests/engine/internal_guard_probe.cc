// Compiled by the EngineInternalHeadersAreClosed test without BRENNOWAY_ENGINE_INTERNAL: it must not
// compile, as no module outside the engine may reach into its insides.
#include "engine/engine_state.h"
