// The manual: the text that --help prints and the manual page holds, in the user's language.
#pragma once

#include "common/i18n.h"

#include <string>

namespace entry
{

// Safe from any thread; lines end in LF.
[[nodiscard]] std::string ManualText(common::i18n::Language language = common::i18n::ProcessLanguage());

} // namespace entry
