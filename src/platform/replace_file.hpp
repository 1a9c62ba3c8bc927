// Writes a file by replacing it whole: the text goes to a new file beside it,
// which is then renamed over the name. Whatever stood at the name (a link, a
// FIFO, a device node, an older file) is replaced, never written through, and
// a reader never sees a half-written file.
#pragma once

#include <string_view>

namespace Kelvora {

// 0 when `path` now names a regular file holding exactly `text`; else
// -errno of the first step that failed (creating, writing, closing or
// renaming), with the temporary file removed again and `path` untouched.
int replaceFile(const char* path, std::string_view text);

}  // namespace Kelvora
