// Command-line plumbing shared by the commands: option parsing, reading
// input lines from files or standard input, and error reporting.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

constexpr int EXIT_OK = 0;
constexpr int EXIT_LINES_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// A mistake on the command line or in a setup file: the command stops
// with exit status 2 before reading any input.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string_view name;  // with the leading "--"
  bool takes_value;
};

struct Args {
  bool help = false;
  std::map<std::string, std::string, std::less<>> values;  // last one wins
  std::vector<std::string> files;

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  std::optional<std::string> get(std::string_view name) const;
};

// Parses argv[first...]; "--name value", "--name=value", "-" for standard
// input and "--" ending the options. Throws UsageError.
Args parse_args(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs);

std::uint64_t parse_u64(std::string_view option, std::string_view text);
std::uint32_t parse_u32(std::string_view option, std::string_view text);

// The registry directory as the library should see it: absolute, so that
// the sending and the receiving process agree whatever their directories.
std::string registry_path(const std::string& dir);

struct Line {
  std::string file;  // "<stdin>" for standard input
  std::size_t number = 0;
  std::string text;  // without the line end ("\n" or "\r\n")
};

// Reads lines from the named files in order, or standard input when there
// are none ("-" names standard input too). A file that cannot be opened is
// reported and counted as a failure; reading goes on with the next.
class LineReader {
 public:
  LineReader(std::string command, std::vector<std::string> files);
  bool next(Line& line);
  int open_failures() const { return open_failures_; }
  // Bytes of every line read so far, line ends included.
  std::uint64_t bytes_read() const { return bytes_read_; }
  // True when the current input has bytes buffered or ready to read.
  bool input_pending() const;

 private:
  bool open_next();

  std::string command_;
  std::vector<std::string> files_;
  std::size_t next_file_ = 0;
  std::unique_ptr<std::ifstream> file_;
  std::istream* in_ = nullptr;
  std::string name_;
  std::size_t number_ = 0;
  int open_failures_ = 0;
  std::uint64_t bytes_read_ = 0;
};

// Counts failed lines and prints "tessel CMD: FILE:LINE: reason".
class Reporter {
 public:
  explicit Reporter(std::string command) : command_(std::move(command)) {}
  void line_error(const Line& line, std::string_view reason);
  int failures() const { return failures_; }
  int exit_status(int extra_failures = 0) const {
    return failures_ + extra_failures > 0 ? EXIT_LINES_FAILED : EXIT_OK;
  }

 private:
  std::string command_;
  int failures_ = 0;
};

// Output helper for line-to-line commands: flushes when the input has
// nothing buffered, so interactive pipelines see each answer at once.
void end_output_line(const LineReader& reader);

using Command = int (*)(const std::vector<std::string>& args);
int cmd_send(const std::vector<std::string>& args);
int cmd_receive(const std::vector<std::string>& args);
int cmd_compress(const std::vector<std::string>& args);
int cmd_inspect(const std::vector<std::string>& args);
int cmd_stats(const std::vector<std::string>& args);

// Runs `body` and turns UsageError into the message, the hint and status 2.
int run_command(std::string_view name, std::string_view help, const std::vector<OptionSpec>& specs,
                const std::vector<std::string>& argv, int (*body)(const Args&));

}  // namespace tessel
