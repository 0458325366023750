// The registry directory a command names with --registry, and the files
// the tool itself reads and writes there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

// The longest marker file the tool reads in a root (.tessel-role,
// .tessel-shared, a place file); a longer one is not the tool's.
inline constexpr std::size_t MAX_MARKER_LEN = 4096;

// Folders and files the tool makes in a root are its user's alone, as the
// library's are: they hold each source's last values.
inline constexpr unsigned PRIVATE_DIR_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

// The registry directory as the library should see it: absolute, so that
// the sending and the receiving process agree whatever their directories.
// Creates it (and missing parents) with PRIVATE_DIR_MODE and checks that it
// is a writable directory of this user's that group and others cannot
// write, as whoever can write in it can plant templates or redirect its
// folders; throws UsageError with the reason otherwise.
std::string registry_path(const std::string& dir);

// Makes the folder `path` and its missing parents with PRIVATE_DIR_MODE;
// "" or the reason it failed.
std::string make_private_dirs(const std::string& path);

// Marks the registry directory `root` (from registry_path) as used by a
// sender (`role` "send": tessel send, publish --readings) or a receiver
// ("receive": tessel receive, ingest) in a file of the tool's own,
// ROOT/.tessel-role, and refuses (UsageError) a root that the other role
// marked, unless `shared`: a sender and a receiver saving in one root
// overwrite each other's files, and the sender then trusts values its
// receivers never got. `override_option` names the command's option that
// sets `shared`, or is empty. A marker that is a link, FIFO, device or too
// long is refused with its reason.
void claim_registry(const std::string& root, std::string_view role, bool shared,
                    std::string_view override_option);

// Reads the registry file of source `aid` below `root` as the library
// does: its two folders opened without following links, the file only
// when it is a regular file of at most MAX_REGISTRY_FILE_LEN bytes.
// "" when it was read, else the reason; `missing` tells that there is no
// file (no reason to report).
std::string read_source_file(const std::string& root, std::uint32_t aid, std::string& text,
                             bool& missing);

// Removes the registry file of source `aid` below `root`, its folders
// reached as read_source_file reaches them. "" or the reason it failed (a
// missing file is no failure).
std::string remove_source_file(const std::string& root, std::uint32_t aid);

}  // namespace tessel
