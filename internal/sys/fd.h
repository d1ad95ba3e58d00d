#pragma once

// The one owner of a file descriptor: closes it once, at the end of its owner's life, and moves
// but never copies, so no descriptor is closed twice or leaked on an early return.
//
//   sys::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file) return systemError("open", path);
//   ::read(file.get(), ...);

#include <unistd.h>

#include <utility>

namespace scanlume::sys {

class Fd {
 public:
  Fd() = default;
  // Takes ownership; a negative value (a failed call's result) owns nothing.
  explicit Fd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Closes what it holds and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace scanlume::sys
