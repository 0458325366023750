// Command-line plumbing shared by the commands: option parsing, reading
// input lines or records from files or standard input, checked output,
// progress and error reporting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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

// Output that cannot be written: the command stops with exit status 1.
struct WriteError : std::runtime_error {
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

// Parses argv[first...]; "--name value", "--name=value", the short forms
// -h, -o, -q, -v, "-" for standard input and "--" ending the options.
// Throws UsageError.
Args parse_args(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs);

// The candidate closest to `word` by edit distance, when it is close.
std::optional<std::string> closest(std::string_view word,
                                   const std::vector<std::string_view>& candidates);

std::uint64_t parse_u64(std::string_view option, std::string_view text);
std::uint32_t parse_u32(std::string_view option, std::string_view text);

// "hex", "base64" or "raw" (and "auto" where allowed) from --format.
enum class Format { Auto, Base64, Hex, Raw };
Format parse_format(const Args& args, Format fallback, bool allow_auto);

// The registry directory as the library should see it: absolute, so that
// the sending and the receiving process agree whatever their directories.
// Creates it and checks that it is a writable directory; throws
// UsageError with the reason otherwise.
std::string registry_path(const std::string& dir);

// Marks the registry directory `root` (from registry_path) as used by the
// command `role` ("send" or "receive") in a file of the tool's own,
// ROOT/.tessel-role, and refuses (UsageError) a root that another role
// marked, unless `shared`: a sender and a receiver saving in one root
// overwrite each other's files, and the sender then trusts values its
// receivers never got.
void claim_registry(const std::string& root, std::string_view role, bool shared);

// Writes a message to standard error (clearing a progress line first).
void tell(std::string_view text);

// The reason of the last failed system call, as strerror gives it.
std::string last_error();

struct Line {
  std::string file;  // "<stdin>" for standard input
  std::size_t number = 0;
  std::string text;  // without the line end ("\n" or "\r\n"); a raw record's bytes
};

// Reads lines from the named files in order, or standard input when there
// are none ("-" names standard input too). With `raw`, reads records of a
// 4-byte big-endian length and that many bytes instead. A file that cannot
// be opened is reported and counted as a failure; reading goes on with the
// next.
class LineReader {
 public:
  LineReader(std::string command, std::vector<std::string> files, bool raw = false);
  bool next(Line& line);
  // Lines (or raw records) longer than `bytes` are read past without being
  // kept: each is reported as a failed line and given as an empty one, or,
  // under --strict, ends the input. 0: no limit.
  void limit(std::uint64_t bytes) { max_line_ = bytes; }
  int open_failures() const { return open_failures_; }
  // Bytes of every line read so far, line ends included.
  std::uint64_t bytes_read() const { return bytes_read_; }
  // Bytes of all inputs that are regular files, or 0 when any is not.
  std::uint64_t total_bytes() const { return total_bytes_; }
  // True when the current input has bytes buffered or ready to read.
  bool input_pending() const;

 private:
  bool open_next();
  bool read_record(Line& line);
  bool read_line(Line& line);
  // Reports a line over the limit; false when that ends the input.
  bool refuse(Line& line, std::uint64_t len);

  std::string command_;
  std::vector<std::string> files_;
  bool raw_;
  std::size_t next_file_ = 0;
  std::unique_ptr<std::ifstream> file_;
  std::istream* in_ = nullptr;
  std::string name_;
  std::size_t number_ = 0;
  int open_failures_ = 0;
  std::uint64_t bytes_read_ = 0, total_bytes_ = 0;
  std::uint64_t max_line_ = 0;
  bool stopped_ = false;
};

// Sets the reader's limit from --max-line BYTES, when given.
void read_max_line(const Args& args, LineReader& reader);

// Standard output or the -o file, buffered; every write and the final
// flush are checked, and a failure throws WriteError with the reason.
class Output {
 public:
  // Checks that `path` can be written (throws UsageError) but creates or
  // empties it only when the first bytes are flushed or the output is
  // closed, so a command that fails before that leaves the file alone.
  void open(const std::string& path);
  void write(std::string_view s);
  void put(char c) { write(std::string_view(&c, 1)); }
  void flush();
  void close();  // flushes, then closes a -o file

 private:
  void create();  // the deferred part of open(); throws UsageError
  void write_all(std::string_view s);  // throws WriteError

  int fd_ = 1;
  std::string name_ = "standard output";
  bool pending_ = false;  // open() was called, create() not yet
  std::string buf_;
};

Output& out();

inline Output& operator<<(Output& o, std::string_view s) {
  o.write(s);
  return o;
}
inline Output& operator<<(Output& o, char c) {
  o.put(c);
  return o;
}
Output& operator<<(Output& o, std::uint64_t v);
inline Output& operator<<(Output& o, unsigned v) { return o << std::uint64_t{v}; }
inline Output& operator<<(Output& o, int v) {
  return v < 0 ? (o << '-' << std::uint64_t(-static_cast<std::int64_t>(v)))
               : (o << std::uint64_t(v));
}

// Settings every command shares: -q, -v, --strict, --progress.
struct Session {
  std::string command;
  bool quiet = false, verbose = false, strict = false, progress = false;
};
Session& session();

// Counts failed lines and prints "tessel CMD: FILE:LINE: reason"; after a
// few identical reasons the rest are only counted (all shown with -v).
// Problems that receivers would misread are warnings, or failures with
// --strict; each kind is shown once (every one with -v) and counted.
class Reporter {
 public:
  void line_error(const Line& line, std::string_view reason);
  // Returns true when the line must be refused (--strict); a warning adds
  // `consequence` to `detail`.
  bool problem(const Line& line, std::string_view kind, std::string_view detail,
               std::string_view consequence);
  // A message about the whole run, not one line.
  void warning(std::string_view message);
  int failures() const { return failures_; }
  int exit_status(int extra_failures = 0) const {
    return failures_ + extra_failures > 0 ? EXIT_LINES_FAILED : EXIT_OK;
  }
  // Prints the counts of what was held back.
  void finish();

 private:
  int failures_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> errors_;    // reason -> lines
  std::map<std::string, std::uint64_t, std::less<>> problems_;  // kind -> lines
};

Reporter& reporter();

// A count, a rate and for files the share done, on standard error while a
// command runs: drawn at once and redrawn four times a second, only on a
// terminal or with --progress, never with -q.
class Progress {
 public:
  explicit Progress(const LineReader* reader, std::string_view unit = "lines");
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void add(std::uint64_t n = 1) {
    done_.fetch_add(n, std::memory_order_relaxed);
    track_bytes();
  }
  void finish();

 private:
  void draw(bool final);
  void track_bytes();

  const LineReader* reader_;
  std::string unit_;
  std::atomic<std::uint64_t> done_{0}, bytes_{0};
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<bool> stop_{false};
  std::jthread thread_;
  bool enabled_ = false, terminal_ = false;
};

// Output helper for line-to-line commands: flushes when the input has
// nothing buffered, so interactive pipelines see each answer at once.
void end_output_line(const LineReader& reader, Progress* progress = nullptr);

using Command = int (*)(const std::vector<std::string>& args);
int cmd_send(const std::vector<std::string>& args);
int cmd_receive(const std::vector<std::string>& args);
int cmd_compress(const std::vector<std::string>& args);
int cmd_inspect(const std::vector<std::string>& args);
int cmd_stats(const std::vector<std::string>& args);
int cmd_publish(const std::vector<std::string>& args);
int cmd_ingest(const std::vector<std::string>& args);

// Runs `body` with the shared options (-o, -q, -v, --progress) added to
// `specs`; turns UsageError into the message, the hint and status 2, and
// WriteError into the reason and status 1.
int run_command(std::string_view name, std::string_view help, std::vector<OptionSpec> specs,
                const std::vector<std::string>& argv, int (*body)(const Args&));

// Writes `text` to the output and closes it; 0, or 1 after a write error.
int print_and_close(std::string_view who, std::string_view text);

}  // namespace tessel
