// What a PostgreSQL server sends, as the client reads it: the input is the server's whole side
// of one connection (sign-in, then the replies to a simple and a parameterised query). The
// client must end with rows or an error, never crash, and never wait past its time-out.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.h"
#include "fuzz/loopback.h"
#include "internal/pgwire/pgwire.h"

namespace {

namespace pgwire = scanlume::pgwire;
namespace fuzz = scanlume::fuzz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view serverBytes(reinterpret_cast<const char*>(data), size);
  fuzz::Listener listener;
  // The client's last writes (and its close) could wait on delayed acknowledgements from a
  // server that has nothing more to say: the server stops as soon as the client is done.
  int clientDone[2];
  fuzz::require(::pipe(clientDone) == 0, "a pipe");
  std::jthread server(
      [&] { fuzz::sendAllThenDrain(listener.accept(), serverBytes, clientDone[0]); });

  auto conn = pgwire::DialPG({.Host = "127.0.0.1",
                              .Port = listener.port(),
                              .Database = "catalog",
                              .User = "scanlume",
                              .Password = "secret",
                              .Timeout = std::chrono::seconds(5)});
  if (conn) {
    (void)conn->QueryRows("SELECT barcode, name FROM items", 100);
    const std::string params[] = {"4600000000017"};
    (void)conn->QueryRowParams("SELECT name FROM items WHERE barcode = $1", params);
    conn->Close();
  }
  fuzz::require(::write(clientDone[1], "", 1) == 1, "the client's end is told");
  server.join();
  ::close(clientDone[0]);
  ::close(clientDone[1]);
  return 0;
}
