// The words recognised on a page, for the invisible text layer of a searchable PDF.
#pragma once

#include <string>
#include <vector>

namespace ktscan_cli {

struct PageWord {
    std::string text;                                 // UTF-8
    double left = 0, top = 0, right = 0, bottom = 0;  // the word's ink, inches from the top left
};
using PageText = std::vector<PageWord>;

}  // namespace ktscan_cli
