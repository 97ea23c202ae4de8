#pragma once
// Lossless PNG optimisation: reads a PNG, tries the lossless layout reductions
// (bit depth, colour type, palette, grey) and four row-filter strategies (None,
// Sub and the per-row heuristics Entropy and Bigrams) on a worker pool, ranks the
// trials by a quick compression, and writes the best one compressed with
// libdeflate (zlib format, level 11), never interlaced. A large image is
// compressed in pieces side by side, joined into one stream. Chunks with a
// wrong CRC are accepted. Metadata chunks are kept, except bKGD, sBIT and hIST
// when the bit depth or colour type changed.
#include <string>
#include <string_view>

namespace dalvern::thelib::png_optimize {

// The optimised PNG for the bytes of a PNG file. Throws dalvern::Error with the
// optimiser's message ("Not a PNG file: too small", "Invalid header detected; Not
// a PNG file", "Missing data in the file; the file is truncated", "Invalid data
// found; unable to read PNG file", ...). Running out of memory is an Error too.
std::string optimize_png(std::string_view input);

// Optimises `input_path` into `output_path` (which may be the same file). When
// the optimised PNG is not smaller than the input, the output is the input's
// own bytes (and the same file is left alone), so the output is never larger.
// The output is written to a temporary file beside it and renamed, so a
// failure leaves an existing output, and the input, untouched; a file that
// replaces an existing one is synced before the rename; missing folders are
// not created. The output then receives the input's permission bits and its
// access and modification times. The input is read without blocking and no
// further than its size when opened; a FIFO or a device is refused.
// Throws dalvern::Error: "Unable to read metadata from input file \"{path}\": {reason}",
// "Not a regular file: '{path}'", "Unable to read input file \"{path}\": {reason}",
// "Unable to write to file {path}: {reason}", or the messages of optimize_png.
void optimize_file(const std::string& input_path, const std::string& output_path);

}  // namespace dalvern::thelib::png_optimize
