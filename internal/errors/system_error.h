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

// The kinds that callers decide on; other codes are plain failures.
inline ErrorKind systemErrorKind(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::notFound;
    case EEXIST:
      return ErrorKind::conflict;
    case ETIMEDOUT:
      return ErrorKind::timeout;
    case EACCES:
    case EPERM:
      return ErrorKind::forbidden;
    case EFBIG:
      return ErrorKind::tooLarge;
    default:
      return ErrorKind::none;
  }
}

// "<operation>: <the system's text>", for calls without a subject ("pipe", "socket").
inline Error systemError(std::string_view operation, int code = errno) {
  std::string text(operation);
  text += ": ";
  text += systemMessage(code);
  return Error(std::move(text), systemErrorKind(code));
}

// The subject is usually a path; any text converts.
inline Error systemError(std::string_view operation, const std::filesystem::path& subject,
                         int code = errno) {
  std::string text(operation);
  text += ' ';
  text += subject.string();
  text += ": ";
  text += systemMessage(code);
  return Error(std::move(text), systemErrorKind(code));
}

}  // namespace scanlume
