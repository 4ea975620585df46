// The base of the primitives parameterised by one codec: its name, weights
// per block and bits, their accessors and their comparison.
#pragma once

#include <string>
#include <utility>

#include <mlx/primitives.h>

namespace zorvane {

// Base is mlx::core::Primitive or mlx::core::UnaryPrimitive.
template <typename Base = mlx::core::Primitive>
class ZorqCodecPrimitive : public Base {
 public:
  ZorqCodecPrimitive(mlx::core::Stream stream, std::string zorq_type, int group_size, int bits)
      : Base(stream), zorq_type_(std::move(zorq_type)), group_size_(group_size), bits_(bits) {}

  const std::string& zorq_type() const { return zorq_type_; }
  int group_size() const { return group_size_; }
  int bits() const { return bits_; }

 protected:
  // The codec fields alone; a primitive with more fields compares those too.
  bool same_codec(const ZorqCodecPrimitive& o) const {
    return zorq_type_ == o.zorq_type_ && group_size_ == o.group_size_ && bits_ == o.bits_;
  }

  std::string zorq_type_;
  int group_size_;  // weights per block
  int bits_;
};

}  // namespace zorvane
