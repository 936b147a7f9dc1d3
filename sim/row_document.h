// A document on the glass read from its file row by row, near the carriage, instead of held
// whole: binary PNM (P5/P6, 8 or 16 bits) and non-interlaced PNG. Null (with the reason in
// `error` where there is one) for anything else; LoadDocument reads those whole.
#pragma once

#include <memory>
#include <string>

#include "document.h"

namespace ktsim {

std::shared_ptr<const Document> OpenRowDocument(const std::string& path, std::string* error);

}  // namespace ktsim
