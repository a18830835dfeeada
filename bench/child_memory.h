// Memory figures of work run in a fresh child process: its resident size now, its peak, and a
// run of one piece of work in a child that reports both back through a pipe.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace quorvane::bench {

inline constexpr double kMiB = 1024.0 * 1024.0;

// The process's peak resident size since it started or since reset_peak(), in bytes.
inline double peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;  // in kB
  }
  rusage usage{};  // no /proc: the peak since the start
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// Starts the peak again from the resident size now, so that what a benchmark built for its
// own input (a message text) is not counted as the work's peak.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's resident size now, in bytes.
inline double current_rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Runs `work` in a child process; its two figures (the floor `work` sets, and the peak) in
// bytes, or false when the child did not report or failed.
inline bool in_child(const std::function<void(double& floor)>& work, double& floor, double& peak) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double f = 0;
    work(f);
    double figures[2] = {f, peak_rss_bytes()};
    (void)!::write(fds[1], figures, sizeof figures);
    ::_exit(0);
  }
  ::close(fds[1]);
  double figures[2] = {0, 0};
  const bool got = ::read(fds[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  floor = figures[0];
  peak = figures[1];
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quorvane::bench
