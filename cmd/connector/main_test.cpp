// Runs the built scanlume-connector program.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/httpserver/raw_client_test_support.h"

namespace {

using scanlume::httpserver::testing::RawConnection;

// A loopback port that was free a moment ago, and a socket that still holds it when asked.
struct Port {
  int fd = -1;
  std::uint16_t number = 0;
  explicit Port(bool keep) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    number = ntohs(address.sin_port);
    if (keep) {
      ::listen(fd, 1);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~Port() {
    if (fd >= 0) ::close(fd);
  }
};

pid_t startConnector(const std::filesystem::path& data, std::uint16_t port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("SCANLUME_CONNECTOR_DATA", data.c_str(), 1);
    ::setenv("SCANLUME_CONNECTOR_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::execl(SCANLUME_CONNECTOR_BIN, SCANLUME_CONNECTOR_BIN, nullptr);
    ::_exit(127);
  }
  return pid;
}

class ConnectorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ =
        std::filesystem::temp_directory_path() / ("connector-main-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data_);
  }
  void TearDown() override { std::filesystem::remove_all(data_); }
  std::filesystem::path data_;
};

TEST_F(ConnectorProgram, StartsWithAFreshDataFolderAndServesTheFront) {
  Port port(false);
  const pid_t pid = startConnector(data_ / "data", port.number);
  std::unique_ptr<RawConnection> connection;
  for (int i = 0; i < 500; ++i) {
    connection = std::make_unique<RawConnection>(port.number);
    if (connection->connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connection->connected());
  connection->send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto missing = connection->read();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["x-scanlume-connector"], "1.14.148");
  connection->send(
      "POST /api/client-log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194305\r\n\r\n");
  auto large = connection->read();
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "{\"detail\":\"request_too_large\"}\n");
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "data"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ConnectorProgram, EndsWithStatusOneWhenItCannotListen) {
  Port taken(true);
  const pid_t pid = startConnector(data_, taken.number);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
