#pragma once

// Helpers for the terminal module's tests.

#include <string>

#include "internal/httpserver/http.h"
#include "testing/support/temp_dir.h"

namespace scanlume::terminals::testing {

// A fresh folder, in memory where the machine offers it: every registry write syncs to disk,
// which is slow on real disks.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir(testsupport::memoryBackedBase()) {}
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
