// The files of the web page, compiled into the tool (tools/ktscan/web, embedded at build time).
#pragma once

#include <span>
#include <string_view>

namespace ktscan_serve {

struct WebAsset {
    std::string_view path;  // as requested, e.g. "/app.js"
    std::string_view type;  // the Content-Type
    std::string_view body;
    std::string_view etag;  // quoted, from the content's hash
};

std::span<const WebAsset> WebAssets();
// The asset served at `path` ("/" is the page itself); null when there is none.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace ktscan_serve
