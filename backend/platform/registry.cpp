/*
 * Answers as a registry without keys: opening one yields null, which callers must take as a
 * missing key.
 */
#include "backend/platform/registry.h"

namespace platform {
namespace {

class NoRegistry : public Registry {
 public:
  std::unique_ptr<RegistryKey> OpenCurrentUserKey(std::string_view) const override {
    return nullptr;
  }
};

}  // namespace

const Registry& SystemRegistry() {
  static const NoRegistry registry;
  return registry;
}

}  // namespace platform
