/*
 * Joins file names onto the SCANLUME_TESTCA_DIR literal fixed at compile time, without checking
 * that the files exist.
 */
#include "testing/testca/testca.h"

namespace scanlume::testca {

std::string caFile() {
  return SCANLUME_TESTCA_DIR "/ca.pem";
}

std::string certFile(const std::string& name) {
  return SCANLUME_TESTCA_DIR "/" + name + ".pem";
}

std::string keyFile(const std::string& name) {
  return SCANLUME_TESTCA_DIR "/" + name + ".key";
}

}  // namespace scanlume::testca
