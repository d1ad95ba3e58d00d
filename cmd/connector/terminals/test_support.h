#pragma once

// Helpers for the terminal module's tests.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "internal/httpserver/http.h"

namespace scanlume::terminals::testing {

// A fresh folder, removed with everything in it at the end of the test. In memory where the
// machine offers it: every registry write syncs to disk, which is slow on real disks.
class TempDir {
 public:
  TempDir() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "terminals-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Keeps what a handler wrote, for requests that no loopback socket can make.
class RecordingWriter final : public httpserver::ResponseWriter {
 public:
  httpserver::Headers& header() override { return headers; }
  void writeHeader(int code) override {
    if (statusCode == 0) statusCode = code;
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    return true;
  }
  bool flush() override { return true; }
  int status() const override { return statusCode; }

  httpserver::Headers headers;
  int statusCode = 0;
  std::string body;
};

}  // namespace scanlume::terminals::testing
