#pragma once

// Where a file a program keeps or runs may be fetched from: https, or plain http to this
// computer or the store's network, where nobody on the way can swap a file and its digest
// together.

#include <string_view>

namespace scanlume::httpserver {

// An absolute https address with a host, or an http one whose host is "localhost" or an IP
// address isLANAddress accepts; blanks around the address are ignored.
bool isTrustedDownloadAddress(std::string_view url);

}  // namespace scanlume::httpserver
