/*
 * Presents a list of files, or standard input, as one run of lines or length-prefixed records.
 * next() opens inputs as they are needed, reads from the current one and moves on when it is used
 * up. Overlong lines and cut records are reported and still handed out as empty lines, so the
 * caller keeps its place; under --strict an overlong one sets stopped_ instead, which ends the
 * whole run, later files included.
 */
#include "tools/cli/input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "tools/cli/args.h"
#include "tools/cli/report.h"

namespace tessel {

LineReader::LineReader(std::string command, std::vector<std::string> files, bool raw)
    : command_(std::move(command)), files_(std::move(files)), raw_(raw) {
  if (files_.empty()) files_.push_back("-");
  for (const auto& f : files_) {
    struct stat st {};
    const int rc = f == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(f.c_str(), &st);
    // The total stands only when every input is a regular file; one pipe or missing file resets it
    // to 0.
    if (rc != 0 || !S_ISREG(st.st_mode)) {
      total_bytes_ = 0;
      break;
    }
    total_bytes_ += static_cast<std::uint64_t>(st.st_size);
  }
}

bool LineReader::open_next() {
  while (next_file_ < files_.size()) {
    const std::string& path = files_[next_file_++];
    number_ = 0;
    if (path == "-") {
      in_ = &std::cin;
      name_ = "<stdin>";
      return true;
    }
    std::string reason;
    struct stat st {};
    // Opening a directory can succeed and fail only at the first read, so it is ruled out
    // beforehand.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      reason = std::strerror(EISDIR);
    } else {
      // Cleared so that an older error is not given as the reason.
      errno = 0;
      file_ = std::make_unique<std::ifstream>(path, std::ios::binary);
      if (*file_) {
        in_ = file_.get();
        name_ = path;
        return true;
      }
      reason = errno != 0 ? last_error() : "cannot read";
    }
    tell("tessel " + command_ + ": " + path + ": cannot open: " + reason + "\n");
    ++open_failures_;
  }
  return false;
}

bool LineReader::read_record(Line& line) {
  unsigned char head[4];
  in_->read(reinterpret_cast<char*>(head), 4);
  const auto got = static_cast<std::size_t>(in_->gcount());
  // No bytes at all is the end of the input; 1 to 3 bytes are a length cut short.
  if (got == 0) return false;
  line.file = name_;
  line.number = ++number_;
  line.text.clear();
  if (got < 4) {
    reporter().line_error(
        line, "record cut short: " + std::to_string(got) + " bytes of its 4-byte length");
    bytes_read_ += got;
    return true;
  }
  // The bytes 00 00 01 02 give 258.
  const std::uint64_t len = std::uint64_t{head[0]} << 24 | std::uint64_t{head[1]} << 16 |
                            std::uint64_t{head[2]} << 8 | head[3];
  if (max_line_ != 0 && len > max_line_) {
    in_->ignore(static_cast<std::streamsize>(len));
    // gcount() is what was really skipped, less than `len` when the input ends early.
    bytes_read_ += 4 + static_cast<std::uint64_t>(in_->gcount());
    return refuse(line, len);
  }
  // Read in pieces so that a wrong length costs no more memory than the
  // bytes that are really there.
  constexpr std::size_t PIECE = 1 << 20;
  while (line.text.size() < len) {
    const std::size_t want = std::min<std::uint64_t>(PIECE, len - line.text.size());
    const std::size_t at = line.text.size();
    line.text.resize(at + want);
    in_->read(line.text.data() + at, static_cast<std::streamsize>(want));
    const auto n = static_cast<std::size_t>(in_->gcount());
    line.text.resize(at + n);
    if (n < want) {
      reporter().line_error(line, "record cut short: " + std::to_string(line.text.size()) + " of " +
                                      std::to_string(len) + " bytes");
      bytes_read_ += 4 + line.text.size();
      line.text.clear();
      return true;
    }
  }
  bytes_read_ += 4 + len;
  return true;
}

bool LineReader::refuse(Line& line, std::uint64_t len) {
  line.text.clear();
  reporter().line_error(line, "line of " + std::to_string(len) +
                                  " bytes is longer than --max-line " + std::to_string(max_line_) +
                                  (session().strict ? " (stopped: --strict)" : " (skipped)"));
  stopped_ = session().strict;
  return !stopped_;
}

// Reads in pieces, so that a line over the limit is never held whole.
bool LineReader::read_line(Line& line) {
  constexpr std::size_t PIECE = 1 << 16;
  char piece[PIECE];
  line.text.clear();
  std::uint64_t len = 0;
  bool any = false, ended = false;
  while (!ended) {
    // Stores up to 65535 bytes a call. A line of 70000 takes two: the first fills the piece and
    // sets failbit without eofbit, the second stores 4465 bytes and takes the line end, so
    // gcount() is 4466 and one is taken off.
    in_->getline(piece, PIECE);
    auto n = static_cast<std::size_t>(in_->gcount());
    if (n == 0 && in_->eof()) break;
    any = true;
    if (in_->fail() && !in_->eof()) {
      in_->clear();  // the piece was full: the line goes on
    } else {
      ended = true;
      if (!in_->eof()) --n;  // the line end was taken, not stored
    }
    len += n;
    // One byte over the limit is kept in case it is a '\r': with a limit of 5, "hello\r\n" has a
    // `len` of 6 here and passes as 5 once trimmed.
    if (max_line_ == 0 || len <= max_line_ + 1) line.text.append(piece, n);
  }
  if (!any) return false;
  // Counted before the '\r' is trimmed; a last line without a line end adds no byte for it.
  bytes_read_ += len + (in_->eof() ? 0 : 1);
  if (!line.text.empty() && line.text.back() == '\r') {
    line.text.pop_back();
    --len;
  }
  line.file = name_;
  line.number = ++number_;
  if (max_line_ != 0 && len > max_line_) return refuse(line, len);
  return true;
}

bool LineReader::next(Line& line) {
  for (;;) {
    if (stopped_) return false;
    if (in_ == nullptr && !open_next()) return false;
    // Both give a line, or false at the end of the input or when a line
    // over the limit ends it.
    if (raw_ ? read_record(line) : read_line(line)) return true;
    if (stopped_) return false;
    if (in_->bad()) {
      tell("tessel " + command_ + ": " + name_ + ": read error\n");
      ++open_failures_;
    }
    // in_ may point at *file_, so both are dropped together; the null makes the loop open the next
    // input.
    in_ = nullptr;
    file_.reset();
  }
}

void read_max_line(const Args& args, LineReader& reader) {
  if (auto v = args.get("--max-line")) {
    const std::uint64_t bytes = parse_u64("--max-line", *v);
    // The reader would take 0 as no limit.
    if (bytes == 0) throw UsageError("--max-line must be at least 1");
    reader.limit(bytes);
  }
}

// Also false between inputs, when in_ is null.
bool LineReader::input_pending() const { return in_ != nullptr && in_->rdbuf()->in_avail() > 0; }

}  // namespace tessel
