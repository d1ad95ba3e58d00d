#pragma once

// Secrets out of logged URLs: user information is dropped and the values of credential-like
// query parameters become "REDACTED". Parameter names matched (case-insensitive):
// password, passwd, pass, pwd, token, access_token, refresh_token, id_token, manager_token,
// api_key, apikey, key, secret, client_secret, auth, authorization, signature, sig, code, pin.

#include <string>
#include <string_view>

namespace scanlume::log {

// One URL; text that is not an absolute URL is returned unchanged.
std::string redactURL(std::string_view url);

// Every http:// or https:// URL found in a free text (an error message, for example).
std::string redactURLsInText(std::string_view text);

// A free text with the URLs in it redacted as above and every occurrence of one known secret
// (a token a peer may echo back) replaced by "REDACTED", however the peer spelled it: as it is;
// any of its characters percent-escaped (upper- or lower-case hex digits), also escaped again
// ("%252F"); as a numeric character reference ("&#43;", "&#x2F;") or a JSON escape ("\/",
// "\u002b"); with "+" read as a blank or a blank written as "+"; as base64 in the standard or
// the URL-safe alphabet, padded or not, alone or inside a longer encoded text; and also its
// leading part once that holds at least half of it and eight characters. A text that is one
// JSON value is redacted within its decoded keys and strings and written again (compact) when
// that changed anything; otherwise it comes back as it was. The one redaction of every program
// for what a peer said with its token. An empty secret leaves the URLs' redaction only.
std::string redactSecret(std::string_view text, std::string_view secret);

}  // namespace scanlume::log
