#include "cli.h"

#include <charconv>
#include <filesystem>
#include <iostream>

namespace tessel {

std::optional<std::string> Args::get(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

Args parse_args(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs) {
  Args args;
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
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
    const std::string name = a.substr(0, eq);
    const OptionSpec* spec = nullptr;
    for (const auto& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr) throw UsageError("unknown option '" + name + "'");
    if (!spec->takes_value) {
      if (eq != std::string::npos) throw UsageError("option '" + name + "' takes no value");
      args.values[name] = "";
    } else if (eq != std::string::npos) {
      args.values[name] = a.substr(eq + 1);
    } else if (i + 1 < argv.size()) {
      args.values[name] = argv[++i];
    } else {
      throw UsageError("option '" + name + "' needs a value");
    }
  }
  return args;
}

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
  if (v > 0xFFFFFFFFu) {
    throw UsageError(std::string(option) + " must be at most 4294967295");
  }
  return static_cast<std::uint32_t>(v);
}

std::string registry_path(const std::string& dir) {
  if (dir.empty()) throw UsageError("--registry needs a directory");
  std::error_code ec;
  const auto abs = std::filesystem::absolute(dir, ec);
  return ec ? dir : abs.lexically_normal().string();
}

LineReader::LineReader(std::string command, std::vector<std::string> files)
    : command_(std::move(command)), files_(std::move(files)) {
  if (files_.empty()) files_.push_back("-");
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
    file_ = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (*file_) {
      in_ = file_.get();
      name_ = path;
      return true;
    }
    std::cerr << "tessel " << command_ << ": " << path << ": cannot open\n";
    ++open_failures_;
  }
  return false;
}

bool LineReader::next(Line& line) {
  for (;;) {
    if (in_ == nullptr && !open_next()) return false;
    if (std::getline(*in_, line.text)) {
      bytes_read_ += line.text.size() + (in_->eof() ? 0 : 1);
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      line.file = name_;
      line.number = ++number_;
      return true;
    }
    in_ = nullptr;
    file_.reset();
  }
}

void Reporter::line_error(const Line& line, std::string_view reason) {
  ++failures_;
  std::cerr << "tessel " << command_ << ": " << line.file << ':' << line.number << ": " << reason
            << '\n';
}

bool LineReader::input_pending() const { return in_ != nullptr && in_->rdbuf()->in_avail() > 0; }

void end_output_line(const LineReader& reader) {
  std::cout.put('\n');
  if (!reader.input_pending()) std::cout.flush();
}

int run_command(std::string_view name, std::string_view help, const std::vector<OptionSpec>& specs,
                const std::vector<std::string>& argv, int (*body)(const Args&)) {
  try {
    const Args args = parse_args(argv, specs);
    if (args.help) {
      std::cout << help;
      return EXIT_OK;
    }
    const int status = body(args);
    std::cout.flush();
    return status;
  } catch (const UsageError& e) {
    std::cout.flush();
    std::cerr << "tessel " << name << ": " << e.what() << "\nTry 'tessel " << name << " --help'.\n";
    return EXIT_USAGE;
  }
}

}  // namespace tessel
