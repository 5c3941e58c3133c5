#include "backend/main/startup.h"
#include "backend/platform/builtin_settings.h"

int main() {
  // Read the operator's overrides once, before anything can use them.
  platform::Builtin();
  app::Main();
}
