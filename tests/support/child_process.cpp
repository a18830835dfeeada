// Test fixture: a test program that runs one of its own tests in a child process.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_env.h"

// Starts the running test binary again as a child limited to one gtest test, and lets the parent
// follow it. The constructor opens a log for the child's output and a pipe whose write end the
// child inherits, its number passed in an environment variable. In the child, signal_ready writes
// one byte there, which wakes wait_ready in the parent. Both kill and passed reap the child and
// set pid_ to -1, so it is waited for once and its result stays in status_.
extern char** environ;

namespace quorvane::testing {
namespace {

constexpr const char* kReadyFd = "CHILD_TEST_READY_FD";

}  // namespace

ChildTest::ChildTest(const std::string& test_name, const std::map<std::string, std::string>& env, const fs::path& log)
    : log_(log) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("cannot open " + log.string());
  }
  // The child's write end sits at a fixed number, without close-on-exec.
  constexpr int kChildFd = 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies dup2 makes lack close-on-exec, so they survive the exec while the originals close.
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);

  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that env overrides are dropped, so the new value does not compete with an
    // old one.
    if (name != kReadyFd && !env.count(name)) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  env_text.push_back(std::string(kReadyFd) + "=" + std::to_string(kChildFd));
  std::vector<char*> envp;
  // These pointers aim into env_text, which must be complete by now: a later push_back could move
  // the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test_name;
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  int rc = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's own write end must be closed too, or wait_ready would not see end of file when
  // the child dies silently.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(log_fd);
  ready_fd_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start the child test");
  }
}

ChildTest::~ChildTest() {
  if (pid_ > 0) kill();
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

bool ChildTest::wait_ready(std::chrono::milliseconds deadline) {
  pollfd p{ready_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
  char byte = 0;
  return ::read(ready_fd_, &byte, 1) == 1;  // 0: the child ended without a word
}

void ChildTest::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  pid_ = -1;
}

bool ChildTest::passed() {
  if (pid_ > 0) {
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  // gtest also exits with 0 when the filter matches no test, so the log must show one passed test
  // as well.
  return WIFEXITED(status_) && WEXITSTATUS(status_) == 0 && output().find("[  PASSED  ] 1 test") != std::string::npos;
}

std::string ChildTest::output() const { return fs::exists(log_) ? read_file(log_) : ""; }

std::optional<std::string> child_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void signal_ready() {
  const char* fd = std::getenv(kReadyFd);
  if (!fd) return;
  char byte = 1;
  (void)!::write(std::atoi(fd), &byte, 1);
}

}  // namespace quorvane::testing
