// The stream-or-device argument of the operations.
#pragma once

#include <variant>

#include <mlx/device.h>
#include <mlx/stream.h>
#include <mlx/utils.h>

namespace zorvane {

// Empty: MLX's default stream of the default device.
using StreamOrDevice = std::variant<std::monostate, mlx::core::Stream,
                                    mlx::core::ThreadLocalStream, mlx::core::Device>;

inline mlx::core::Stream zq_to_stream(const StreamOrDevice& s) {
  return std::visit(
      [](const auto& v) { return mlx::core::to_stream(mlx::core::StreamOrDevice(v)); }, s);
}

}  // namespace zorvane
