#include "web_routes.h"

namespace ktscan_serve {

// Until the page is built in, the server's root names what it serves.
void RegisterWebRoutes(httplib::Server& server, ServerContext& context) {
    server.Get("/", [&context](const httplib::Request&, httplib::Response& res) {
        res.set_content(context.identity.make_and_model +
                            " is served here as an eSCL (AirScan) scanner under /eSCL.\n",
                        "text/plain; charset=utf-8");
    });
}

}  // namespace ktscan_serve
