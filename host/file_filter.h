// The file-type list of the open and save dialogs, from the page's filter text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host
{

struct FileType
{
    std::string name;
    std::string pattern; // one or more globs separated by ";"

    bool operator==(const FileType&) const = default;
};

// "Name|*.a;*.b|Other|*.c" gives one entry per pair (a pair with no pattern is skipped, one with
// no name is named by its pattern); a text without "|" gives one entry "匹配的文件 (text)". The
// list always ends with "所有文件 (*.*)"; an empty text gives only that.
[[nodiscard]] std::vector<FileType> ParseFilter(std::string_view filter);

// The globs of one pattern as the file chooser should match them: split at ";", empty pieces
// dropped, ASCII letters made case-insensitive ("*.png" → "*.[pP][nN][gG]"), and "*.*", which
// would need a dot in the name, widened to "*".
[[nodiscard]] std::vector<std::string> ChooserGlobs(std::string_view pattern);

} // namespace host
