// The expert tile map and the segment GEMM over it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <mlx/array.h>

#include "ops/expert_seg.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zorvane::python {

// The two bindings work as a pair: expert_tile_map turns sorted routing indices into the tile
// table and count that gather_qmm_seg takes. The count stays on the device, so no host read sits
// between the two calls.
void bind_seg(nb::module_& m) {
  // Sorted indices with 150 rows of expert 0 and 40 of expert 3 give four valid tiles: (0, 0, 64),
  // (0, 64, 64), (0, 128, 22) and (3, 150, 40). counts then holds 4, though the tiles may appear
  // in map in another order. n_experts enters the map's capacity, so it must be the full expert
  // count, not the number of experts present.
  m.def("expert_tile_map", &zorvane::expert_tile_map, "indices"_a, "n_experts"_a, nb::kw_only(),
        "stream"_a = nb::none(),
        R"doc(
        Build the gather_qmm_seg tile map from expert-sorted routing indices,
        entirely on the GPU, with no host synchronisation.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            indices (array): 1-D uint32 expert ids, sorted ascending.
            n_experts (int): The total expert count, which sizes the map
                bound.

        Returns:
            list[array]: [map, counts], ``map`` a uint32 [cap, 3] table of
            (expert, row_start, num_rows) tiling each segment into 64-row
            tiles of which only a segment's last may be partial, and
            ``counts`` a uint32 [1] valid-tile count. Slots past the count
            are uninitialised and tile order is unspecified. Metal-only.
      )doc");

  // x must be sorted in the same order as the indices given to expert_tile_map, because the map
  // addresses x by row_start. A row that no valid tile covers comes out as zeros rather than
  // raising, so a map built from other indices produces wrong or zero rows without an error.
  m.def("gather_qmm_seg", &zorvane::gather_qmm_seg, "x"_a, "w"_a, "scales"_a, "zorq_type"_a,
        "map"_a, "counts"_a, nb::kw_only(), "stream"_a = nb::none(),
        R"doc(
        Segment-walking gather GEMM for expert-sorted MoE prefill.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Float activations [rows, K], pre-sorted by expert.
            w (array): uint8 wire bytes (n_experts, out_dims, bytes_per_row).
            scales (array): Placeholder the kernel ignores.
            zorq_type (str): Codec name, for example "iq2_xxs".
            map (array): uint32 [n_tiles, 3] rows (expert, row_start,
                num_rows) with num_rows <= 64, only a segment's last tile
                partial (its dead row fragments are skipped in the matrix
                multiply).
            counts (array): uint32 [1] valid-tile count. Valid tiles never
                span experts and must cover every x row exactly once
                (uncovered output rows read as zeros); expert_tile_map
                builds both.

        Returns:
            array: [rows, out_dims] in the dtype of ``x`` (float32 becoming
            bfloat16). Metal-only.
      )doc");
}

}  // namespace zorvane::python
