// Where a source's registry file lives under a root.
#include "abi/text.h"
#include "registry/registry.h"

namespace lx {

std::string registry_path(std::string_view root, std::uint32_t aid) {
  std::string padded;
  append_decimal(padded, aid, 10);
  std::string path(root);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(padded, 0, 2);
  path.push_back('/');
  path.append(padded, 2, 2);
  path.push_back('/');
  append_decimal(path, aid);
  path += ".json";
  return path;
}

}  // namespace lx
