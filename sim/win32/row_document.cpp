// Windows: documents are read whole (the row-by-row readers use POSIX files and libpng).
#include "sim/row_document.h"

namespace ktsim {

std::shared_ptr<const Document> OpenRowDocument(const std::string&, std::string* error) {
    if (error) *error = "documents are read whole in the Windows build";
    return nullptr;
}

}  // namespace ktsim
