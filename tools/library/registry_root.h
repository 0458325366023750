// The registry directory a command names with --registry.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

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

}  // namespace tessel
