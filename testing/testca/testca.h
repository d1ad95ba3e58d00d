#pragma once

// Paths of the test CA's files, made at build time by make-test-ca: the CA certificate to
// trust, and server certificates with their keys for "localhost" (also 127.0.0.1 and ::1)
// and for "elsewhere.test".

#include <string>

namespace scanlume::testca {

std::string caFile();
// name: "localhost" or "elsewhere"
std::string certFile(const std::string& name);
std::string keyFile(const std::string& name);

}  // namespace scanlume::testca
