#pragma once

// A peer's refusal (a reply with a status outside 200-299) read the one way every client reads
// it: a "detail" that is a text, or an object with a "code" and a "message"; else the "error"
// member; else the body.

#include <optional>
#include <string>
#include <string_view>

#include "internal/json/value.h"

namespace scanlume::httpclient {

struct Refusal {
  int status = 0;
  std::string code{};                    // "code" of an object-valued "detail"
  std::string detail{};                  // the peer's message
  std::string body{};                    // the reply as read, trimmed
  std::optional<json::Object> fields{};  // an object-valued "detail" itself

  // The peer's message, else its code, else "HTTP <status>: <body>", else "HTTP <status>".
  [[nodiscard]] std::string message() const;
  // The peer's message, else its code, else the body (empty when there is none).
  [[nodiscard]] std::string text() const;
};

Refusal readRefusal(int status, std::string_view body);

}  // namespace scanlume::httpclient
