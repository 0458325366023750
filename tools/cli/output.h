// The command's output: standard output or the -o file, every write checked.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel {

// Output that cannot be written: the command stops with exit status 1.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Standard output or the -o file, buffered; every write and the final
// flush are checked, and a failure throws WriteError with the reason.
class Output {
 public:
  // Checks that `path` can be written (throws UsageError) but creates or
  // empties it only when the first bytes are flushed or the output is
  // closed, so a command that fails before that leaves the file alone.
  void open(const std::string& path);
  // On a terminal, standard output gets `s` as terminal_text() escapes it.
  void write(std::string_view s);
  void put(char c) { write(std::string_view(&c, 1)); }
  void flush();
  void close();  // flushes, then closes a -o file

  // Appends to the -o file instead of emptying it, for a command that a
  // supervisor restarts. A last line without its newline, left by a
  // process killed while writing it, is cut off when the file is opened,
  // before anything is appended. Call before the first write.
  void append();
  // Flushes, closes the -o file and opens it again by its name, as
  // append() does: after log rotation moved the file away, writing goes on
  // in a new one. Nothing happens for standard output. Throws WriteError.
  void reopen();

 private:
  void create();                       // the deferred part of open(); throws UsageError
  bool on_terminal();
  void buffer(std::string_view s);
  void write_all(std::string_view s);  // throws WriteError

  int fd_ = 1;
  std::string name_ = "standard output";
  bool pending_ = false;  // open() was called, create() not yet
  bool append_ = false;
  std::optional<bool> terminal_;  // whether standard output is one, once asked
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

// Writes `text` to the output and closes it; 0, or 1 after a write error.
int print_and_close(std::string_view who, std::string_view text);

}  // namespace tessel
