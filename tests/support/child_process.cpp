/*
 * Starts programs with posix_spawnp and lets a test read their output line by line, each wait
 * bounded by a time limit. The constructor keeps the parent's ends of the pipes; readLine()
 * gathers bytes in pending_ and cuts lines from it, and the other readers are built on it. The
 * child is reaped in waitExit(), whose reaped_ flag keeps later signals from a pid the system may
 * have given to another process. PlayProcess adds the start of a server that prints its port.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

std::uint16_t portIn(const std::string& line, const std::string& before) {
  const std::size_t at = line.find(before);
  if (at == std::string::npos)
    throw std::runtime_error("no " + before + " in: " + line);
  return static_cast<std::uint16_t>(std::stoi(line.substr(at + before.size())));
}

TokenFile::TokenFile(const std::string& token) {
  static std::atomic<int> made{0};
  // The pid tells processes apart and the counter the files within one: process 4242 makes
  // seatcast-test-token-4242-1, then -2.
  path_ = std::filesystem::temp_directory_path() /
          ("seatcast-test-token-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
  // The unnamed stream is closed at the end of this statement, so the token is written out before
  // the constructor returns.
  std::ofstream(path_) << token << "\n";
  std::filesystem::permissions(
      path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TokenFile::~TokenFile() {
  // With an error code, remove() reports a file that cannot be removed without throwing out of a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::vector<std::string> commandLine(const char* variable, const std::string& program,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  const char* configured = std::getenv(variable);
  // A variable set to nothing counts as unset; otherwise the command would lack a program.
  if (configured == nullptr || *configured == '\0') {
    words.push_back(program);
  } else {
    std::istringstream in(configured);
    // There is no quoting: "wine play.exe" gives two words, and so would a path with a blank in
    // it.
    for (std::string word; in >> word;)
      words.push_back(word);
  }
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

ChildProcess::ChildProcess(const std::vector<std::string>& command, Output output, Input input) {
  int pipeEnds[2];
  // Close-on-exec keeps these descriptors out of every child; the copies made by dup2 lose the
  // flag and survive. A child that kept the writing end of its own input would never read its end
  // after closeInput().
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  int inputEnds[2] = {-1, -1};
  if (input == Input::Pipe && ::pipe2(inputEnds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  if (input == Input::Pipe)
    posix_spawn_file_actions_adddup2(&actions, inputEnds[0], STDIN_FILENO);
  if (output == Output::StandardAndError)
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& word : command)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // posix_spawnp returns its error number, so the result can wait in rc until the child's ends are
  // closed.
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  // The parent's copy of the writing end is closed by now, so reads meet the end of output once
  // the child, and whatever inherited its output, has closed it.
  output_ = pipeEnds[0];
  if (input == Input::Pipe) {
    ::close(inputEnds[0]);
    input_ = inputEnds[1];
  }
  if (rc != 0)
    throw std::runtime_error("cannot start " + command.at(0));
}

ChildProcess::~ChildProcess() {
  // The child is ended while its pipes are still open, so that what it writes on its way out still
  // has a reader.
  terminate();
  closeOutput();
  closeInput();
}

void ChildProcess::writeInput(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from the count written so far.
    const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error("cannot write the child's standard input");
    written += static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeInput() {
  if (input_ >= 0)
    ::close(input_);
  // The -1 makes a second call do nothing, as when the destructor follows a test that closed the
  // input itself.
  input_ = -1;
}

void ChildProcess::closeOutput() {
  if (output_ >= 0)
    ::close(output_);
  output_ = -1;
}

void ChildProcess::shrinkOutputPipe() {
  // Linux refuses to shrink a pipe below what it already holds, so call this before the child has
  // written much.
  if (::fcntl(output_, F_SETPIPE_SZ, 4096) < 0)
    throw std::runtime_error("cannot resize the pipe");
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines come before the check of the time, so they are returned even with a limit of
    // 0. If one read brings "a\nb\nc", this call returns "a", the next "b", and "c" waits for its
    // line break.
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();  // a Windows program's text-mode output under Wine
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd waitFor{output_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[4096];
    ssize_t n = ::read(output_, buffer, sizeof buffer);
    // At the end of output, a last piece without a line break stays in pending_ and is not
    // returned.
    if (n <= 0)
      return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::readLineContaining(const std::string& text,
                                                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so a limit of 0 still comes out as 0 here and
    // lets lines already buffered be searched.
    if (left.count() < 0)
      return std::nullopt;
    std::optional<std::string> line = readLine(left);
    if (!line || line->find(text) != std::string::npos)
      return line;
  }
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // The status can be collected once: after a call has returned it, waitpid finds no such child
    // and further calls return nothing at their limit.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // A death by signal is told as shells tell it: SIGTERM, 15, gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::signal(int signal) {
  if (!reaped_ && pid_ > 0)
    ::kill(pid_, signal);
}

void ChildProcess::terminate() {
  if (reaped_ || pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  // The child has ten seconds to end in its own way before SIGKILL, which it cannot catch.
  if (!waitExit(std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
}

PlayProcess::PlayProcess(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{"--port", "0"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  process_.emplace(commandLine("SEATCAST_PLAY_COMMAND", program, words));
  // No line at all becomes an empty one, which fails the prefix check below. When that throws,
  // process_ is already built, so its destructor ends the child.
  const std::string start = process_->readLine(std::chrono::seconds(60)).value_or("");
  const std::string prefix = "🚀 Server running on port ";
  if (start.rfind(prefix, 0) != 0)
    throw std::runtime_error("seatcast-play did not start: " + start);
  port_ = static_cast<std::uint16_t>(std::stoi(start.substr(prefix.size())));
}

std::vector<std::string> PlayProcess::restOfLog() {
  std::vector<std::string> lines;
  // The 15 seconds hold for each line anew, not for the whole log.
  while (auto line = process_->readLine(std::chrono::seconds(15)))
    lines.push_back(*line);
  return lines;
}
