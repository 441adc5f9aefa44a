// The console's pages, scripts and styles, built into the program from
// tools/cli/web/assets (web_assets.cmake): nothing is read from disk or
// fetched elsewhere when it runs.
#pragma once

#include <cstddef>
#include <string_view>

namespace specdbi_cli::web {

struct Asset {
    std::string_view path;  // "/app.js"
    std::string_view contentType;
    std::string_view bytes;
};

// The asset served at `path`, or null.
const Asset* FindAsset(std::string_view path);

}  // namespace specdbi_cli::web
