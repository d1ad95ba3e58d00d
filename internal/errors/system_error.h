#pragma once

// Errors of system calls, in one form: "<operation> <subject>: <the system's text for the code>",
// e.g. "open /data/config.json: No such file or directory".

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/errors/error.h"

namespace scanlume {

// The system's text for an errno value ("No such file or directory"); safe from any thread.
inline std::string systemMessage(int code) {
  return std::system_category().message(code);
}

// The subject is usually a path; any text converts.
inline Error systemError(std::string_view operation, const std::filesystem::path& subject,
                         int code = errno) {
  std::string text(operation);
  text += ' ';
  text += subject.string();
  text += ": ";
  text += systemMessage(code);
  return Error(std::move(text));
}

}  // namespace scanlume
