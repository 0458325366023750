// Input lines, or raw records, from the named files or standard input.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace tessel {

struct Args;

struct Line {
  std::string file;  // "<stdin>" for standard input
  std::size_t number = 0;
  std::string text;  // without the line end ("\n" or "\r\n"); a raw record's bytes
};

// Reads lines from the named files in order, or standard input when there
// are none ("-" names standard input too). With `raw`, reads records of a
// 4-byte big-endian length and that many bytes instead; a record that the
// end of its file cuts short is reported as a failed line and given as an
// empty one, so that it too has its line of output. A file that cannot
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

}  // namespace tessel
