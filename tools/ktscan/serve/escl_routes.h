// The eSCL protocol on one listener: every path under /eSCL, the limits every request meets
// (who may ask, the body size, the methods of each path) and the errors clients get.
#pragma once

#include <httplib.h>

#include "server_context.h"

namespace ktscan_serve {

// The largest request body taken (a ScanSettings document is a few hundred bytes).
constexpr size_t kMaxBodyBytes = 64 * 1024;

// Sets up `server` (limits, access, errors) and adds the eSCL routes. `scheme` is "http" or
// "https", for the URLs the server hands out.
void RegisterEsclRoutes(httplib::Server& server, ServerContext& context, const char* scheme);

}  // namespace ktscan_serve
