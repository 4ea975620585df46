/*
 * Exposes the GGUF encoder to Python as a single function that returns the wire bytes and a
 * placeholder scales array as a two-element list through the vector caster. The optional
 * importance vector defaults to None and reaches C++ through the optional caster, and stream is
 * keyword-only. Refused rows surface only when wq is evaluated, so a caller must evaluate it
 * before reading or exporting its bytes.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <mlx/array.h>

#include "encode/quantize.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zorvane::python {

void bind_quantize(nb::module_& m) {
  // imatrix is the third positional argument, so quantize(w, "iq2_xxs", imat) works. Its length
  // must equal w.shape[-1], for example 11008 values for w of shape [4096, 11008]. The returned wq
  // goes in as w for quantized_matmul, dequantize and the gather bindings. One call encodes on one
  // thread regardless of ZQ_CPU_THREADS, so parallel encoding needs one CPU stream per tensor.
  m.def("quantize", &zorvane::quantize, "w"_a, "zorq_type"_a, "imatrix"_a = nb::none(),
        nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Encode a float weight tensor into GGUF wire bytes (on the CPU, or with Metal).

        The encoders run on the CPU on Linux, and for the IQ codecs on every
        system; on Apple silicon the other codecs encode with Metal kernels
        when the stream is on the GPU. On the CPU one call encodes on one
        thread, the one that evaluates its stream, whatever ZQ_CPU_THREADS
        says. On one CPU of an 8-vCPU AMD EPYC virtual machine at 2.45 GHz
        (AVX2, no AVX-512; load average 1.3-2.7), one thread encodes 87-260
        MB/s of float32 input in the K-quants (82-250 with an importance
        vector), 900-1200 MB/s in the legacy codecs and 4.2-23 MB/s in the
        IQ codecs (bench/bench_encode.py; the README says how). To use more
        cores, quantize each tensor on a CPU stream of its own
        (``mx.new_stream(mx.cpu)``) and evaluate them together; the bytes
        are the same.

        A row holding a NaN, an infinity or a value beyond the largest
        magnitude the codec encodes (the README's "Values a codec holds"
        lists them) is refused: evaluating wq raises RuntimeError naming
        the codec, the row, the column, the value and the limit, and wq
        then holds 0xFF in every byte (what is computed from it reads NaN).
        Evaluate wq (``mx.eval(wq)``) before reading it: converting a refused
        wq that is not yet evaluated with numpy (``np.array(wq)``) usually gives
        those 0xFF bytes without an error, as numpy drops the error of MLX's
        buffer export.

        After encoding, every block's float16 scale (and minimum) is read
        back: a row with one that is not finite is refused the same way,
        the message naming the block's columns and largest magnitude. So
        no accepted row decodes to NaN or an infinity.

        Args:
            w (array): Float weights (float32, float16 or bfloat16) whose last
                dimension is a multiple of the codec's weights_per_block.
            zorq_type (str): Codec name from ``codecs()``, for example "q4_k"
                or "q8_0".
            imatrix (array, optional): 1-D float32 importance vector of length
                K = w.shape[-1] that steers the encoder. iq2_xxs, iq2_xs and
                iq1_s require it: without one the call raises ValueError
                ("requires an importance matrix"). q4_0, q4_1, q5_0, q5_1 and
                q8_0 do not use it to encode. Its values must be finite and not
                negative, for those five codecs too: evaluating wq otherwise
                raises RuntimeError naming the codec, the column and the value.
                Only their ratios within each block steer the encoder, not
                their overall size, so the limits hold for importance vectors
                of any overall size; they were measured with ratios of up to
                1e6 within a block, and beyond that (the README says how) some
                rows encode farther from their values. A q2_k, q4_k or q5_k
                block whose best fit asks for a super-scale or super-minimum
                beyond float16's range is fitted within it and written only
                where that fit meets the rule the limits are measured by;
                otherwise the row is refused, the message saying the block
                "needs a minimum beyond float16's range" (or a scale). This is
                rare: one of 102,400 q2_k blocks with importance ratios of 1e7
                to 1e9 within a block. A block of zeros encodes as a block of
                ones would.

        Returns:
            list[array]: [wq, scales], wq the uint8 wire bytes and scales a
                vestigial uint8 placeholder of shape [1].
      )pbdoc");
}

}  // namespace zorvane::python
