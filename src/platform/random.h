#pragma once

#include <cstdint>

namespace tolv::platform {

// A random number from the kernel's generator, for names that must not collide between processes.
std::uint32_t RandomU32();

}  // namespace tolv::platform
