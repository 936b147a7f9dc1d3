// The routes of the web page beside /eSCL (the page, its files and its JSON endpoints), added
// to each listener of the server after the eSCL routes. Everything they start or cancel goes
// through the job table, as the eSCL handlers do.
#pragma once

#include <httplib.h>

#include "server_context.h"

namespace ktscan_serve {

void RegisterWebRoutes(httplib::Server& server, ServerContext& context);

}  // namespace ktscan_serve
