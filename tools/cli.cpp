/*
 * Carries what the commands share: option parsing, input by lines or records, buffered output, and
 * messages and progress on stderr. run_command drives it: it names the command in the Session,
 * parses the arguments, runs the body, then closes the output and lets the reporter sum up. Input
 * comes through LineReader, which goes from file to file and hands bad lines to the reporter;
 * results leave through out(). Usage and write errors travel as exceptions up to run_command,
 * which turns them into exit codes.
 */
#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

namespace tessel {
namespace {

// Identical line errors shown before the rest are only counted.
constexpr std::uint64_t REPEAT_LIMIT = 5;

// Guards the writing to stderr too, since the progress thread draws while other code calls tell.
std::mutex stderr_mu;
bool progress_line_shown = false;  // guarded by stderr_mu

std::string prefix();

}  // namespace

void tell(std::string_view text) {
  const std::lock_guard lock(stderr_mu);
  // The progress line has no line end, so it is erased before the message takes its place; the
  // next draw brings it back.
  if (progress_line_shown) {
    std::fputs("\r\033[K", stderr);
    progress_line_shown = false;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

std::string prefix() { return "tessel " + session().command + ": "; }

const std::vector<OptionSpec> COMMON_OPTIONS = {
    {"--output", true}, {"--quiet", false}, {"--verbose", false}, {"--progress", false}};

// Values are stored under the long name, so "-o x" and "--output x" fill the same entry.
std::string_view long_name(std::string_view a) {
  if (a == "-o") return "--output";
  if (a == "-q") return "--quiet";
  if (a == "-v") return "--verbose";
  return a;
}

}  // namespace

// Call it straight after the failure, as later library calls may change errno.
std::string last_error() { return std::strerror(errno); }

// nullopt means the option was not given; a flag that was given yields an empty string.
std::optional<std::string> Args::get(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> closest(std::string_view word,
                                   const std::vector<std::string_view>& candidates) {
  // Edits with a swap of neighbours counted as one ("sned" is one from "send").
  const auto distance = [&](std::string_view c) {
    // d[i][j] is the number of edits between the first i characters of word and the first j of the
    // candidate, each cell built from smaller ones.
    std::vector<std::vector<std::size_t>> d(word.size() + 1,
                                            std::vector<std::size_t>(c.size() + 1));
    for (std::size_t i = 0; i <= word.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= c.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= word.size(); ++i) {
      for (std::size_t j = 1; j <= c.size(); ++j) {
        const std::size_t cost = word[i - 1] == c[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        // For "sned" against "send", i = 3 and j = 3 meet "ne" and "en": d[3][3] becomes d[1][1] +
        // 1 = 1, where single edits give 2.
        if (i > 1 && j > 1 && word[i - 1] == c[j - 2] && word[i - 2] == c[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[word.size()][c.size()];
  };
  std::optional<std::string> best;
  // Short words are allowed one edit only, as two would make them resemble almost anything. The
  // dashes of an option count towards the length.
  std::size_t best_distance = word.size() <= 4 ? 1 : 2;
  for (const auto c : candidates) {
    const std::size_t dist = distance(c);
    // The first match may lie at the limit itself; after that only a smaller distance replaces it,
    // so the earliest of equals wins.
    if (dist <= best_distance && (!best || dist < best_distance)) {
      best_distance = dist;
      best = std::string(c);
    }
  }
  return best;
}

// Files and options may be mixed, and a repeated option keeps its last value. Help is only noted
// here, so a wrong option after --help still throws.
Args parse_args(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs) {
  Args args;
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A lone "-" is a file name, which LineReader takes as standard input.
    if (options_done || a == "-" || !a.starts_with("-")) {
      args.files.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      args.help = true;
      continue;
    }
    const std::size_t eq = a.find('=');
    // Without '=' eq is npos and the whole argument is the name. "-o=x" splits into --output and
    // "x", but joined short options such as "-qv" are looked up as one name and refused.
    const std::string name(long_name(a.substr(0, eq)));
    const OptionSpec* spec = nullptr;
    for (const auto& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr) {
      std::vector<std::string_view> names;
      for (const auto& s : specs) names.push_back(s.name);
      const auto guess = closest(name, names);
      throw UsageError("unknown option '" + name + "'" +
                       (guess ? "; did you mean '" + *guess + "'?" : ""));
    }
    if (!spec->takes_value) {
      if (eq != std::string::npos) throw UsageError("option '" + name + "' takes no value");
      args.values[name] = "";
    } else if (eq != std::string::npos) {
      args.values[name] = a.substr(eq + 1);
    } else if (i + 1 < argv.size()) {
      // The next argument is taken whatever it looks like: "-o -q" names an output file "-q".
      args.values[name] = argv[++i];
    } else {
      throw UsageError("option '" + name + "' needs a value");
    }
  }
  return args;
}

// from_chars accepts no sign, blank or "0x" for an unsigned value and reports overflow instead of
// wrapping. The comparison with the end of the text refuses leftovers, as in "12a".
std::uint64_t parse_u64(std::string_view option, std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError(std::string(option) + " needs an unsigned integer, not '" + std::string(text) +
                     "'");
  }
  return v;
}

std::uint32_t parse_u32(std::string_view option, std::string_view text) {
  const std::uint64_t v = parse_u64(option, text);
  // Must precede the cast, which would turn 4294967296 into 0.
  if (v > 0xFFFFFFFFu) {
    throw UsageError(std::string(option) + " must be at most 4294967295");
  }
  return static_cast<std::uint32_t>(v);
}

// allow_auto limits only what the user may write; fallback is returned as it is.
Format parse_format(const Args& args, Format fallback, bool allow_auto) {
  const auto v = args.get("--format");
  if (!v) return fallback;
  if (*v == "base64") return Format::Base64;
  if (*v == "hex") return Format::Hex;
  if (*v == "raw") return Format::Raw;
  if (*v == "auto" && allow_auto) return Format::Auto;
  throw UsageError(std::string("--format must be ") + (allow_auto ? "auto, " : "") +
                   "base64, hex or raw, not '" + *v + "'");
}

std::string registry_path(const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) throw UsageError("--registry needs a directory");
  std::error_code ec;
  // Made absolute, so the path still holds if the working directory changes. The normal form works
  // on the text alone: "a/../b" becomes "b" without a look at links.
  const auto abs = fs::absolute(dir, ec);
  const std::string path = ec ? dir : abs.lexically_normal().string();
  fs::create_directories(path, ec);
  if (ec) throw UsageError("--registry " + dir + ": " + ec.message());
  if (!fs::is_directory(path, ec)) throw UsageError("--registry " + dir + ": Not a directory");
  // Making files in a directory takes both write and search permission.
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    throw UsageError("--registry " + dir + ": " + last_error());
  }
  return path;
}

void claim_registry(const std::string& root, std::string_view role, bool shared) {
  const std::string marker = root + "/.tessel-role";
  const std::string mine = std::string(role) + "\n";
  // O_EXCL makes the creation itself the claim: of two commands starting at once, one creates the
  // marker and the other gets EEXIST.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    const bool written = ::write(fd, mine.data(), mine.size()) == static_cast<ssize_t>(mine.size());
    const std::string reason = last_error();
    // A half-written marker would match no role and turn later commands away, so it is removed and
    // the claim fails.
    if (::close(fd) != 0 || !written) {
      ::unlink(marker.c_str());
      throw UsageError("--registry " + root + ": cannot mark it as used by " + std::string(role) +
                       ": " + reason);
    }
    return;
  }
  if (errno != EEXIST) {
    throw UsageError("--registry " + root + ": cannot mark it as used by " + std::string(role) +
                     ": " + last_error());
  }
  std::ifstream in(marker, std::ios::binary);
  std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With shared any marker is accepted, and it stays as its first owner wrote it.
  if (held == mine || shared) return;
  const std::string other = held == "send\n"      ? "tessel send"
                            : held == "receive\n" ? "tessel receive"
                                                  : "another command";
  throw UsageError("--registry " + root + " holds the templates of " + other + " (" + marker +
                   "); tessel " + std::string(role) +
                   " needs a directory of its own, as each side's files must say what that side "
                   "sent or received (--shared-registry uses it anyway)");
}

LineReader::LineReader(std::string command, std::vector<std::string> files, bool raw)
    : command_(std::move(command)), files_(std::move(files)), raw_(raw) {
  if (files_.empty()) files_.push_back("-");
  for (const auto& f : files_) {
    struct stat st {};
    const int rc = f == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(f.c_str(), &st);
    if (rc != 0 || !S_ISREG(st.st_mode)) {
      // One pipe or unreadable file makes the total unknown; 0 tells Progress to show no
      // percentage. Standard input redirected from a regular file does count.
      total_bytes_ = 0;
      break;
    }
    total_bytes_ += static_cast<std::uint64_t>(st.st_size);
  }
}

// Files that cannot be opened are reported, counted and passed over, so false means that none is
// left. Line numbers start again with each file.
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
    // Caught here because opening a directory as a stream can succeed and fail only at the first
    // read.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      reason = std::strerror(EISDIR);
    } else {
      // Opening a stream need not set errno, and a value left from earlier would give a wrong
      // reason.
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

// A record is a 4-byte length, highest byte first, and then that many bytes: 0, 0, 1, 2 announces
// 258. False means the end of the file or a record cut short, after which the position of a next
// record is unknown.
bool LineReader::read_record(Line& line) {
  unsigned char head[4];
  in_->read(reinterpret_cast<char*>(head), 4);
  const auto got = static_cast<std::size_t>(in_->gcount());
  if (got == 0) return false;
  line.file = name_;
  line.number = ++number_;
  line.text.clear();
  if (got < 4) {
    reporter().line_error(
        line, "record cut short: " + std::to_string(got) + " bytes of its 4-byte length");
    return false;
  }
  const std::uint64_t len = std::uint64_t{head[0]} << 24 | std::uint64_t{head[1]} << 16 |
                            std::uint64_t{head[2]} << 8 | head[3];
  if (max_line_ != 0 && len > max_line_) {
    // Passes over the body so that the next read starts at a length again; gcount gives the bytes
    // that were really there.
    in_->ignore(static_cast<std::streamsize>(len));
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
    // Shrinks the text to what arrived, so the message below counts real bytes and no padding.
    line.text.resize(at + n);
    if (n < want) {
      reporter().line_error(line, "record cut short: " + std::to_string(line.text.size()) + " of " +
                                      std::to_string(len) + " bytes");
      bytes_read_ += 4 + line.text.size();
      return false;
    }
  }
  bytes_read_ += 4 + len;
  return true;
}

// Without --strict the caller still gets the line, numbered but with empty text. With --strict
// stopped_ ends all input, later files included.
bool LineReader::refuse(Line& line, std::uint64_t len) {
  line.text.clear();
  reporter().line_error(line, "line of " + std::to_string(len) + " bytes is longer than --max-line " +
                                  std::to_string(max_line_) +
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
    // getline keeps one byte for the closing null, so a full piece holds 65535 characters and sets
    // failbit while the rest of the line waits.
    in_->getline(piece, PIECE);
    auto n = static_cast<std::size_t>(in_->gcount());
    // Only a read that takes nothing at the end is no line: an empty line takes its line end, and
    // a last line without one still counts.
    if (n == 0 && in_->eof()) break;
    any = true;
    if (in_->fail() && !in_->eof()) {
      in_->clear();  // the piece was full: the line goes on
    } else {
      ended = true;
      if (!in_->eof()) --n;  // the line end was taken, not stored
    }
    len += n;
    // The one byte above the limit leaves room for a '\r'. With a limit of 10, ten characters and
    // "\r\n" give a len of 11, which falls to 10 below and passes.
    if (max_line_ == 0 || len <= max_line_ + 1) line.text.append(piece, n);
  }
  if (!any) return false;
  // Added before the '\r' is taken off, so that the sum stays comparable with the file sizes in
  // total_bytes_.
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
    // Tells a stop by --strict from the plain end of a file, after which the loop opens the next
    // one.
    if (stopped_) return false;
    if (in_->bad()) {
      tell("tessel " + command_ + ": " + name_ + ": read error\n");
      ++open_failures_;
    }
    // Cleared together with file_, into which it may point; a null in_ is also what makes the next
    // turn open a file.
    in_ = nullptr;
    file_.reset();
  }
}

void read_max_line(const Args& args, LineReader& reader) {
  if (auto v = args.get("--max-line")) {
    const std::uint64_t bytes = parse_u64("--max-line", *v);
    // Zero means no limit inside LineReader, so it cannot serve as a value here.
    if (bytes == 0) throw UsageError("--max-line must be at least 1");
    reader.limit(bytes);
  }
}

bool LineReader::input_pending() const { return in_ != nullptr && in_->rdbuf()->in_avail() > 0; }

// Only tests the path; create() makes or empties the file at the first write. A command that fails
// before that leaves an existing file as it was.
void Output::open(const std::string& path) {
  // An existing file must open for writing; a new one needs a writable
  // directory. Neither check changes the file system.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  } else {
    const std::size_t slash = path.rfind('/');
    // The slash stays in, so "/x" gives "/" and not an empty name.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (errno != ENOENT || ::access(dir.c_str(), W_OK | X_OK) != 0) {
      throw UsageError("cannot create " + path + ": " + last_error());
    }
  }
  name_ = path;
  pending_ = true;
}

void Output::create() {
  pending_ = false;
  const int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw UsageError("cannot create " + name_ + ": " + last_error());
  fd_ = fd;
}

void Output::write(std::string_view s) {
  constexpr std::size_t BUFFERED = 1 << 16;
  // A long text goes out as it is rather than through a copy.
  if (s.size() >= BUFFERED) {
    // What is buffered must go out first, or the long text would overtake it.
    flush();
    write_all(s);
    return;
  }
  buf_.append(s);
  if (buf_.size() >= BUFFERED) flush();
}

// Even an empty buffer goes to write_all, which creates a pending file, so a command without
// results still leaves an empty one. After a failure the buffer is dropped, so that a later flush
// does not send the same bytes again.
void Output::flush() {
  try {
    write_all(buf_);
  } catch (const WriteError&) {
    buf_.clear();
    throw;
  }
  buf_.clear();
}

void Output::write_all(std::string_view s) {
  if (pending_) create();
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = ::write(fd_, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the text, hence the loop; one that takes nothing counts as an
    // error, since repeating it could go on forever.
    if (n <= 0) {
      const std::string reason = n < 0 ? last_error() : "nothing written";
      throw WriteError("cannot write to " + name_ + ": " + reason);
    }
    at += static_cast<std::size_t>(n);
  }
}

void Output::close() {
  flush();
  // The standard descriptors stay open. fd_ is reset before the close, so a second call cannot
  // close a number that may since belong to another file.
  if (fd_ > 2) {
    const int fd = fd_;
    fd_ = 1;
    if (::close(fd) != 0) throw WriteError("cannot write to " + name_ + ": " + last_error());
  }
}

Output& out() {
  static Output o;
  return o;
}

Output& operator<<(Output& o, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars always has room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  o.write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  return o;
}

Session& session() {
  static Session s;
  return s;
}

// Counts by the exact text of the reason, so two messages that differ in a number are counted
// apart. Every call adds to failures_, also when nothing is printed.
void Reporter::line_error(const Line& line, std::string_view reason) {
  ++failures_;
  const std::uint64_t seen = ++errors_[std::string(reason)];
  if (seen > REPEAT_LIMIT && !session().verbose) return;
  tell(prefix() + line.file + ':' + std::to_string(line.number) + ": " + std::string(reason) +
       '\n');
}

// True tells the caller that the line counts as failed, which happens under --strict. Otherwise
// the first problem of a kind is shown, all of them with --verbose, and each is counted for
// finish().
bool Reporter::problem(const Line& line, std::string_view kind, std::string_view detail,
                       std::string_view consequence) {
  if (session().strict) {
    line_error(line, detail);
    return true;
  }
  const std::uint64_t seen = ++problems_[std::string(kind)];
  if ((seen == 1 || session().verbose) && !session().quiet) {
    tell(prefix() + line.file + ':' + std::to_string(line.number) +
         ": warning: " + std::string(detail) + "; " + std::string(consequence) + '\n');
  }
  return false;
}

void Reporter::warning(std::string_view message) {
  if (!session().quiet) tell(prefix() + "warning: " + std::string(message) + '\n');
}

void Reporter::finish() {
  for (const auto& [reason, count] : errors_) {
    // Eight equal errors were shown five times, so this reports 3 more. Unlike the warnings below,
    // it is printed under --quiet too.
    if (count > REPEAT_LIMIT && !session().verbose) {
      tell(prefix() + std::to_string(count - REPEAT_LIMIT) + " more lines failed: " + reason +
           '\n');
    }
  }
  if (session().quiet) return;
  for (const auto& [kind, count] : problems_) {
    tell(prefix() + "warning: " + std::to_string(count) + (count == 1 ? " line: " : " lines: ") +
         kind + '\n');
  }
}

Reporter& reporter() {
  static Reporter r;
  return r;
}

Progress::Progress(const LineReader* reader, std::string_view unit) : reader_(reader), unit_(unit) {
  terminal_ = ::isatty(STDERR_FILENO) == 1;
  // --quiet wins over --progress, and without a terminal progress has to be asked for.
  enabled_ = !session().quiet && (session().progress || terminal_);
  if (!enabled_) return;
  total_ = reader_ != nullptr ? reader_->total_bytes() : 0;
  draw(false);
  // Started last, as the thread reads the fields set above.
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Five naps of 50 ms give about four draws a second, while a stop request is noticed within
      // one nap.
      for (int i = 0; i < 5 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!stop.stop_requested()) draw(false);
    }
  });
}

Progress::~Progress() { finish(); }

void Progress::track_bytes() {
  // Copied into an atomic so that the drawing thread need not touch the reader while it reads.
  if (reader_ != nullptr) bytes_.store(reader_->bytes_read(), std::memory_order_relaxed);
}

// The thread is joined before the last draw, or it could draw once more after it. Clearing
// enabled_ makes a second call, such as the destructor's, do nothing.
void Progress::finish() {
  if (!enabled_) return;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  enabled_ = false;
  draw(true);
}

void Progress::draw(bool final) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::uint64_t done = done_.load(std::memory_order_relaxed);
  char text[160];
  int n = std::snprintf(text, sizeof text, "tessel %s: %llu %s, %.0f/s", session().command.c_str(),
                        static_cast<unsigned long long>(done), unit_.c_str(),
                        seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  // snprintf returns the length it wanted, which may exceed the buffer; the percentage is added
  // only if the text fitted. Bytes are capped at the total, so a file that grew does not pass
  // 100%.
  if (total_ > 0 && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
    const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    std::snprintf(
        text + n, sizeof text - static_cast<std::size_t>(n), ", %.0f%%",
        100.0 * static_cast<double>(std::min(bytes, total_)) / static_cast<double>(total_));
  }
  const std::lock_guard lock(stderr_mu);
  // A terminal line is redrawn in place and erased at the end; elsewhere each draw is a line of
  // its own and the last one stays.
  if (terminal_) {
    if (final) {
      std::fputs("\r\033[K", stderr);
      progress_line_shown = false;
    } else {
      std::fprintf(stderr, "\r\033[K%s", text);
      progress_line_shown = true;
    }
  } else {
    std::fprintf(stderr, "%s%s\n", text, final ? " (done)" : "");
  }
  std::fflush(stderr);
}

void end_output_line(const LineReader& reader, Progress* progress) {
  out().put('\n');
  // With no input buffered the next read may block, so the results so far go out now. While more
  // is waiting, they collect into larger writes.
  if (!reader.input_pending()) out().flush();
  if (progress != nullptr) progress->add();
}

int print_and_close(std::string_view who, std::string_view text) {
  try {
    out().write(text);
    out().close();
    return EXIT_OK;
  } catch (const WriteError& e) {
    tell("tessel" + std::string(who.empty() ? "" : " ") + std::string(who) + ": " + e.what() +
         '\n');
    return EXIT_LINES_FAILED;
  }
}

int run_command(std::string_view name, std::string_view help, std::vector<OptionSpec> specs,
                const std::vector<std::string>& argv, int (*body)(const Args&)) {
  Session& s = session();
  // Set before anything can throw, because prefix() reads it in the handlers below.
  s.command = name;
  try {
    specs.insert(specs.end(), COMMON_OPTIONS.begin(), COMMON_OPTIONS.end());
    const Args args = parse_args(argv, specs);
    // Comes before the checks below, so help is given even when -q and -v are both present.
    if (args.help) return print_and_close(name, help);
    s.quiet = args.has("--quiet");
    s.verbose = args.has("--verbose");
    s.progress = args.has("--progress");
    s.strict = args.has("--strict");
    if (s.quiet && s.verbose) throw UsageError("-q and -v exclude each other");
    if (auto path = args.get("--output"); path && *path != "-") {
      struct stat o {};
      if (::stat(path->c_str(), &o) == 0) {
        for (const auto& f : args.files) {
          struct stat i {};
          // Compares device and inode, so the same file is found under another path or a link.
          // Writing would empty it before it was read.
          if (f != "-" && ::stat(f.c_str(), &i) == 0 && i.st_dev == o.st_dev &&
              i.st_ino == o.st_ino) {
            throw UsageError("-o " + *path + " is also an input file");
          }
        }
      }
      out().open(*path);
    }
    const int status = body(args);
    // Closed before the status is returned, so that a failure to write the last buffered results
    // replaces the body's status.
    out().close();
    reporter().finish();
    return status;
  } catch (const UsageError& e) {
    tell(prefix() + e.what() + "\nTry 'tessel " + std::string(name) + " --help'.\n");
    return EXIT_USAGE;
  } catch (const WriteError& e) {
    tell(prefix() + e.what() + '\n');
    return EXIT_LINES_FAILED;
  }
}

}  // namespace tessel
