// Runs the programs as child processes with their standard output on a pipe
// (POSIX only: the end-to-end tests drive the real programs from Linux).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A program's command line: the words of the environment variable
// `variable` (split at blanks), such as the Windows build under Wine, or
// `program` when it is unset; then `arguments`.
std::vector<std::string> commandLine(const char* variable, const std::string& program,
                                     const std::vector<std::string>& arguments = {});

// The port after `before` in a start line ("... on port N", "...
// http://ADDR:N/ ..."). Throws std::runtime_error when there is none.
std::uint16_t portIn(const std::string& line, const std::string& before);

// A token file of `token`, readable by its owner alone (as --token-file
// takes one), in the temporary folder under a name no other test process
// or file of this one has; removed when it goes.
class TokenFile {
 public:
  explicit TokenFile(const std::string& token);
  ~TokenFile();
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

class ChildProcess {
 public:
  enum class Output { Standard, StandardAndError };
  enum class Input { Inherited, Pipe };

  // Starts argv[0] (a path, or a name looked up in PATH) with the given
  // arguments; readLine() reads its standard output, and its standard error
  // too when asked. With Input::Pipe, writeInput() writes its standard
  // input.
  explicit ChildProcess(const std::vector<std::string>& argv, Output output = Output::Standard,
                        Input input = Input::Inherited);
  ~ChildProcess();  // terminates the child if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next whole line of output without its line break (\n or \r\n), or nothing if
  // none came within `limit` or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);

  // Reads lines until one holds `text` and returns it, dropping those before
  // it; nothing if none came within `limit` or the output ended.
  std::optional<std::string> readLineContaining(const std::string& text,
                                                std::chrono::milliseconds limit);

  // Waits for the child to exit; its status, or nothing within `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

  // Closes the reading end of the child's standard output, as a pager that
  // quits does: the child's next write there fails.
  void closeOutput();

  // Writes `text` to the child's standard input (Input::Pipe); closes it,
  // so that the child reads its end.
  void writeInput(const std::string& text);
  void closeInput();

  // Shrinks the pipe of the child's standard output to one page (4 KiB), so
  // that a test can fill it with a few dozen lines.
  void shrinkOutputPipe();

  // Sends SIGTERM and reaps the child.
  void terminate();

  // Sends `signal` and returns; waitExit() tells how it ended.
  void signal(int signal);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

// seatcast-play (or the command SEATCAST_PLAY_COMMAND names, such as the
// Windows build under Wine) serving `arguments` on a free port, read from
// its start line. Throws std::runtime_error when it does not start.
class PlayProcess {
 public:
  PlayProcess(const std::string& program, const std::vector<std::string>& arguments);

  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

  // The log from here to the end, once the process has ended.
  std::vector<std::string> restOfLog();

 private:
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};
