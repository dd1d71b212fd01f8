/*
 * Runs test programs as child processes and handles the temporary folders and files around them.
 * Both run_program overloads go through start, which forks and returns a pid only once exec has
 * succeeded, and then wait_for, which polls that pid until it ends or the timeout passes. One
 * overload sends both streams to the caller's log and passes on just the exit status; the other
 * captures them in two temporary files, reads these back after the child has ended and removes
 * them.
 */
#include "tarn/report/testing/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace tarn_report::testing {
namespace {

namespace fs = std::filesystem;

// Starts `arguments[0]` in a process group of its own (so that a timeout
// ends the helpers it started too), stdout into `out`, stderr into `err`
// (the same file when the paths are equal), under `limits`. Everything the
// child needs is made before the fork: between fork and exec it only makes
// async-signal-safe calls, as a child of a threaded process must.
std::optional<pid_t> start(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err,
                           const ProgramLimits& limits) {
  if (arguments.empty()) return std::nullopt;
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::string out_path = out.string();
  const std::string err_path = err.string();
  // Opening one file twice would give each stream its own offset, and they would overwrite each
  // other; with equal paths both streams share one descriptor instead.
  const bool one_log = out_path == err_path;
  const auto limit = [](std::uint64_t value) {
    // The hard limit is lowered along with the soft one, so an unprivileged program cannot raise
    // it again.
    return rlimit{.rlim_cur = static_cast<rlim_t>(value), .rlim_max = static_cast<rlim_t>(value)};
  };

  // Closed by a successful exec: a byte on it says the program never started.
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(started[0]);
    ::close(started[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(started[0]);
    const auto give_up = [&] {
      // The byte, not the exit status, reports the failure, so a program that itself exits with
      // 127 still counts as started.
      const char failed = 1;
      static_cast<void>(::write(started[1], &failed, 1));
      ::_exit(127);
    };
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errors = one_log ? log : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || log < 0 || errors < 0) give_up();
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 || ::dup2(errors, STDERR_FILENO) < 0) {
      give_up();
    }
    if (limits.file_size) {
      const rlimit file_size = limit(*limits.file_size);
      ::signal(SIGXFSZ, SIG_IGN);  // kept across exec: the write fails instead
      if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) give_up();
    }
    if (limits.address_space) {
      const rlimit address_space = limit(*limits.address_space);
      if (::setrlimit(RLIMIT_AS, &address_space) != 0) give_up();
    }
    ::execv(argv[0], argv.data());
    give_up();
  }
  ::setpgid(child, child);  // as the child does, whichever runs first
  ::close(started[1]);
  char failed = 0;
  ssize_t got = 0;
  // Blocks until the child writes its byte (1) or exec closes the last write end (0). The parent
  // must have closed its own write end by now, or end of file would never come.
  do {
    got = ::read(started[0], &failed, 1);
  } while (got < 0 && errno == EINTR);
  ::close(started[0]);
  if (got == 1) {
    // Reaps the failed child, which would otherwise stay a zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  return child;
}

// Waits for the child until `timeout`, then ends its group.
ProgramRun wait_for(pid_t child, std::chrono::seconds timeout) {
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    // The child cannot be waited for, so the result has neither a status nor a signal.
    if (done < 0) return run;
    // The negative pid below addresses the whole group that start set up. The child is not reaped
    // yet, so its pid cannot have been reused.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Leaves signal at 0 after a timeout: the SIGKILL came from here, and timed_out reports it.
  if (run.timed_out) return run;
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  std::random_device device;
  // create_directory returns false when the name is already taken, and another random name is
  // tried; other errors throw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("tarn-report-test-" + std::to_string(device()));
    if (fs::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TemporaryFolder::~TemporaryFolder() {
  // With an error code remove_all does not throw on file system errors, which in a destructor
  // would end the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  // A short last read fails the stream but still has a count: 70000 bytes arrive as 65536 and then
  // 4464, and the next count of 0 ends the loop. A file that cannot be opened gives an empty
  // string.
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) out.append(buffer, static_cast<std::size_t>(in.gcount()));
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be opened sets the error and the loop never runs; an error on the way
  // ends it with the names found so far.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<int> run_program(const std::vector<std::string>& arguments, const fs::path& log,
                               std::chrono::seconds timeout) {
  const auto child = start(arguments, log, log, {});
  if (!child) return std::nullopt;
  return wait_for(*child, timeout).status;
}

ProgramRun run_program(const std::vector<std::string>& arguments, const ProgramOptions& options) {
  // The process id and this counter keep the file names of parallel test processes and threads
  // apart.
  static std::atomic<unsigned> runs{0};
  const auto logs = fs::temp_directory_path() /
                    ("tarn-test-run-" + std::to_string(::getpid()) + "-" + std::to_string(runs.fetch_add(1)));
  const fs::path out = logs.string() + ".out";
  const fs::path err = logs.string() + ".err";
  ProgramRun run;
  if (const auto child = start(arguments, out, err, options.limits)) {
    run = wait_for(*child, options.timeout);
    // Set after wait_for, whose result replaces the whole run.
    run.started = true;
    run.out = read_file(out);
    run.err = read_file(err);
  }
  // Also done when the start failed, since the child may have created the files before exec did.
  std::error_code ignored;
  fs::remove(out, ignored);
  fs::remove(err, ignored);
  return run;
}

}  // namespace tarn_report::testing
