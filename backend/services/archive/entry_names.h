#pragma once

#include <map>
#include <string>

namespace services {

// Gives every entry of one archive its own name: a repeated name gets "_2",
// "_3", ... before its extension, counting how often it was asked for; a
// numbered name that an earlier entry already took is numbered again.
class ArchiveEntryNames {
 public:
  std::string Take(const std::string& name);

 private:
  std::map<std::string, int> counts_;
};

}  // namespace services
