/*
 * Finds an embedded file by exact path, with "/" standing for "/index.html".
 */
#include "web_assets.h"

namespace ktscan_serve {

const WebAsset* FindWebAsset(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (const WebAsset& asset : WebAssets())
        if (asset.path == path) return &asset;
    return nullptr;
}

}  // namespace ktscan_serve
