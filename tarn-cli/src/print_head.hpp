// The first lines of a long text on stdout, for a command's closing words:
// the file it came from has them all.
#pragma once

#include <string_view>

namespace tarn_cli {

// Prints the first `lines` whole lines of `text`, then "...\n" when more
// follows.
void print_head(std::string_view text, int lines);

}  // namespace tarn_cli
