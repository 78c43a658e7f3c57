// Waiting on what another thread's open has reached, as inotify reports it, instead of on time.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnoke::testing {

// The opens of files in one directory, as inotify reports them: a test learns that another thread's
// open has reached a file without guessing how long that takes.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify");
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Forgets the opens reported so far.
  void drain() {
    while (read_one() != std::nullopt) {
    }
  }
  // Waits until `name` is opened; false after a minute without.
  bool wait_for(const std::string& name) {
    for (;;) {
      while (const std::optional<std::string> opened = read_one()) {
        if (*opened == name) return true;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 60000) <= 0) return false;
    }
  }

 private:
  std::optional<std::string> read_one() {
    if (pending_.empty()) {
      char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        pending_.emplace_back(event->len > 0 ? event->name : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    std::string name = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return name;
  }

  int fd_;
  std::vector<std::string> pending_;
};

}  // namespace varnoke::testing
