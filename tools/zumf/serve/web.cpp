// SPDX-License-Identifier: MIT
// Serves the built-in page files with a Content-Security-Policy that allows nothing from
// elsewhere: no script, style, image or request outside this server, no framing, no forms.
#include "web.h"

#include <httplib.h>

#include <cstring>
#include <string>

#include "web_assets.h"

namespace zumf_tool {

const char kPageSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

const char *TypeOf(const std::string &url) {
    auto ends = [&url](const char *suffix) {
        const size_t n = std::strlen(suffix);
        return url.size() >= n && url.compare(url.size() - n, n, suffix) == 0;
    };
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    return "text/html; charset=utf-8";
}

void Serve(httplib::Response &res, const EmbeddedFile &file) {
    res.set_header("Content-Security-Policy", kPageSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
    res.set_content(reinterpret_cast<const char *>(file.bytes), file.size, TypeOf(file.url));
}

}  // namespace

std::vector<std::string> RegisterWebPage(httplib::Server &server) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
        const EmbeddedFile &file = kEmbeddedFiles[i];
        const auto handler = [&file](const httplib::Request &, httplib::Response &res) { Serve(res, file); };
        std::string pattern;  // the URL as a route pattern: its dots are only dots
        for (const char *c = file.url; *c; ++c) pattern += *c == '.' ? std::string("\\.") : std::string(1, *c);
        server.Get(pattern, handler);
        paths.push_back(file.url);
        if (std::strcmp(file.url, "/index.html") == 0) {
            server.Get("/", handler);
            paths.push_back("/");
        }
    }
    return paths;
}

}  // namespace zumf_tool
