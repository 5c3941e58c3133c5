#pragma once

namespace services {

// Starts libvips once per process, without its operation cache: each
// conversion reads a buffer of its own, and a cached operation could hand back
// the picture of an earlier buffer at the same address. False when it cannot start.
bool VipsReady();

}  // namespace services
