/*
 * Plays the service manager through files in a folder, or refuses the connection when no folder is
 * set. The dispatcher call opens the control FIFO, runs the service function on its own thread and
 * polls on the calling thread, passing control codes to the registered handler until a byte on a
 * second pipe tells that the service function has returned. The service function is expected to
 * register its handler during that time; a mutex guards the name and handler shared by the two
 * threads.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "internal/files/files.h"
#include "internal/platform/service_control.h"
#include "internal/sync/mutex.h"
#include "internal/sys/fd.h"
#include "internal/text/text.h"

namespace scanlume::platform {

namespace {

namespace fs = std::filesystem;

// The whole trimmed text must be a decimal number of 32 bits: "5\n" gives 5, while "", "-1" and
// "12x" give none.
std::optional<uint32_t> parseCode(std::string_view text) {
  text = text::trim(text);
  uint32_t code = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return code;
}

class StatusFile final : public ServiceStatusHandle {
 public:
  explicit StatusFile(fs::path path) : path_(std::move(path)) {}

  bool setServiceStatus(const ServiceStatus& s) override {
    const std::string line = fmt::format(
        "ServiceType={} CurrentState={} ControlsAccepted={} Win32ExitCode={} "
        "ServiceSpecificExitCode={} CheckPoint={} WaitHint={}\n",
        s.ServiceType, s.CurrentState, s.ControlsAccepted, s.Win32ExitCode,
        s.ServiceSpecificExitCode, s.CheckPoint, s.WaitHint);
    // Serializes reports from several threads. The file is opened anew for each report and made
    // when missing.
    sync::Lock lock(mu_);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as a failed report, and so does a failing close.
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && whole;
  }

 private:
  fs::path path_;
  sync::Mutex mu_;
};

// The stand-in: one service per process, played through the files of one folder.
class FolderServiceManager final : public ServiceManager {
 public:
  explicit FolderServiceManager(fs::path folder)
      : folder_(std::move(folder)), status_(folder_ / "status") {}

  std::expected<void, uint32_t> startServiceCtrlDispatcher(std::string_view serviceName,
                                                           ServiceMain serviceMain) override {
    if (auto refused = files::readFileIfExists(folder_ / "dispatcher-error"); refused && *refused) {
      // Content that is no number still refuses the connection, with code 1.
      return std::unexpected(parseCode(**refused).value_or(1));
    }
    const fs::path fifo = folder_ / "control";
    // A FIFO left by an earlier run is used again.
    if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
      return std::unexpected(static_cast<uint32_t>(errno));
    }
    // Read and write, so that the FIFO never reads as ended between two writers.
    sys::Fd controls(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!controls) return std::unexpected(static_cast<uint32_t>(errno));
    // Lets the poll below wake for the end of the service function as well as for controls.
    int done[2];
    if (::pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
      return std::unexpected(static_cast<uint32_t>(errno));
    }
    sys::Fd doneRead(done[0]);
    sys::Fd doneWrite(done[1]);
    {
      // Set before the service thread starts, since registration compares against this name.
      sync::Lock lock(mu_);
      serviceName_ = serviceName;
    }

    std::thread service([&] {
      serviceMain();
      const char byte = 1;
      while (::write(doneWrite.get(), &byte, 1) < 0 && errno == EINTR) {
      }
    });
    std::string pending;
    for (;;) {
      pollfd watched[2] = {{controls.get(), POLLIN, 0}, {doneRead.get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Controls come before the end check, so those already waiting when the service function
      // returns are still handed over.
      if (watched[0].revents & POLLIN) handOver(controls.get(), pending);
      if (watched[1].revents & POLLIN) break;
    }
    // The thread uses locals of this call by reference and must end before they go.
    service.join();
    return {};
  }

  ServiceStatusHandle* registerServiceCtrlHandler(std::string_view serviceName,
                                                  ControlHandler handler) override {
    sync::Lock lock(mu_);
    // The name must be the one given to the dispatcher, so a registration before that call fails
    // for a real name.
    if (serviceName != serviceName_ || fs::exists(folder_ / "refuse-registration")) {
      return nullptr;
    }
    handler_ = std::move(handler);
    return &status_;
  }

 private:
  // Passes every complete line waiting in the FIFO to the handler, in order.
  void handOver(int fd, std::string& pending) {
    // The descriptor does not block, so reading stops once the FIFO is drained. An unfinished line
    // stays in `pending` for the next call: "4\n1" hands over 4 and keeps "1".
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) pending.append(buffer, got);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::optional<uint32_t> code = parseCode(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
      // Copied under the lock but called without it, so a handler may itself register another.
      // Lines that are no number, or come before a registration, are dropped.
      ControlHandler handler;
      {
        sync::Lock lock(mu_);
        handler = handler_;
      }
      if (code && handler) handler(*code);
    }
  }

  // Must stay ahead of status_, whose path is built from it.
  const fs::path folder_;
  StatusFile status_;
  sync::Mutex mu_;
  std::string serviceName_ GUARDED_BY(mu_);
  ControlHandler handler_ GUARDED_BY(mu_);
};

// A process started from a console or by hand.
class NoServiceManager final : public ServiceManager {
 public:
  std::expected<void, uint32_t> startServiceCtrlDispatcher(std::string_view, ServiceMain) override {
    return std::unexpected(kErrorFailedServiceControllerConnect);
  }
  ServiceStatusHandle* registerServiceCtrlHandler(std::string_view, ControlHandler) override {
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<ServiceManager> openServiceManager() {
  const std::string folder = kServiceControlFolder.value();
  if (folder.empty()) return std::make_unique<NoServiceManager>();
  return std::make_unique<FolderServiceManager>(folder);
}

}  // namespace scanlume::platform
