#pragma once

// The manager page built into the desktop manager (embed_page.cmake assembles it from
// manager/ui at build time), so the page always matches the program that serves it.

#include <span>
#include <string_view>

namespace scanlume::manager {

// The whole document with its styles and scripts inline and the server's three placeholders
// ({{.Version}}, {{.Theme}}, {{.SessionToken}}) still in it, none of them inside a script.
std::string_view managerPageDocument();

// The SHA-256 digest (32 bytes) of the text of each inline script of the document, in order.
std::span<const std::string_view> managerPageScriptDigests();

}  // namespace scanlume::manager
