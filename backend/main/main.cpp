#include <string>
#include <vector>

#include "backend/main/startup.h"
#include "backend/platform/builtin_settings.h"
#include "backend/platform/log.h"
#include "backend/services/assistant/multimodal_request.h"
#include "backend/services/catalog/canvas_catalog.h"

int main(int argc, char** argv) {
  auto options = app::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) platform::Fatalf("{}", options.message());
  // Read the operator's overrides once, before anything can use them.
  platform::Builtin();
  // The embedded model catalog is parsed before start-up proper; a broken
  // catalog ends the process here.
  services::InitCanvasCatalog();
  // The assistant's table of canvas sizes is likewise fixed before serving.
  services::InitMultimodalSizes();
  app::Main(*options);
}
