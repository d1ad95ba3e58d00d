// scanlume-fake-1c: the fake 1C HTTP service as a program, for trying the system by hand. Serves
// a small sample catalog (the sync API and the product method) on 127.0.0.1 at the port given
// as its one argument (8765 when none) until it is ended.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/fake1c/fake1c.h"
#include "testing/fake1c/sample_store.h"

int main(int argc, char** argv) {
  using namespace scanlume;
  const int port = argc > 1 ? std::atoi(argv[1]) : 8765;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: scanlume-fake-1c [port]\n");
    return 2;
  }
  auto service = fake1c::Service::start({}, static_cast<std::uint16_t>(port));
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().message.c_str());
    return 1;
  }
  const std::vector<fake1c::ProductRecord> records = fake1c::serveSampleStore(**service);

  std::printf("fake 1C service at %s\n", (*service)->url().c_str());
  for (const fake1c::ProductRecord& record : records) {
    std::printf("  %s  %s  %s\n", record.barcode.c_str(), record.name.c_str(),
                record.retailPrice.c_str());
  }
  std::fflush(stdout);
  for (;;) ::pause();
}
