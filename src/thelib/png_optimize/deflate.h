#pragma once
// The compressors of the PNG optimiser: libdeflate, zlib format, and the zlib
// library's own encoder beside it. A large stream
// is compressed in pieces side by side on the optimiser's pool and the pieces
// are joined into one stream, which any inflater reads as usual.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace dalvern::thelib::png_optimize::deflate {

// A compressor of `level` (0..12) lent for as long as this lives. Compressors
// are made when none is free and kept for the process, shared by its threads:
// a compressor's tables are large, and the first use of their memory costs a
// small image more than compressing it does. Throws std::bad_alloc.
class Compressor {
public:
    explicit Compressor(int level);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    libdeflate_compressor* get() const { return compressor_; }

private:
    int level_;
    libdeflate_compressor* compressor_;
};

// Readies a compressor of `level` for the next user: its tables are cleared
// once, which brings their memory in. Run while other work goes on, so that
// the work that waits for the compressor does not wait for that too.
void prepare(int level);

// The zlib stream of `size` bytes at `level`, on the calling thread.
std::string zlib_compress(const uint8_t* data, size_t size, int level);

// The zlib stream of `size` bytes made by the zlib library at its highest level
// with `strategy` (Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY or Z_RLE) and
// `mem_level` (1 to 9; 8 is zlib's own default), on the calling thread, with a
// stream lent as the compressors are. On some images (noisy photos, small
// icons) one of them parses better than libdeflate.
std::string zlib_library_compress(const uint8_t* data, size_t size, int strategy, int mem_level = 9);

// The size of the raw deflate stream of `size` bytes at `level`, compressed into
// a buffer of the calling thread that the next call reuses.
size_t compressed_size(const uint8_t* data, size_t size, int level);

// One piece of a stream: a raw deflate stream whose last block starts at bit
// `last_block_bit` and which ends at bit `end_bit` (bits counted from the first
// byte's lowest bit, as deflate packs them).
struct Piece {
    std::string bytes;
    uint64_t last_block_bit = 0;
    uint64_t end_bit = 0;
};

// Compresses `size` bytes at `level` into a piece. Throws dalvern::Error when
// the compressor's output does not read back as a deflate stream of `size` bytes.
Piece compress_piece(const uint8_t* data, size_t size, int level);

// One zlib stream of the pieces in order: every piece's last block but the
// final one's is no longer marked last, each piece starts on a byte (after an
// empty stored block where the one before ends inside a byte), and `adler` (the
// Adler-32 of the whole data) ends it. `pieces` is used up.
std::string join(std::vector<Piece>& pieces, uint32_t adler, int level);

// The zlib stream of `size` bytes at `level`, compressed in `pieces` pieces of
// about equal size on the shared pool (one piece: a plain stream, compressed on
// the calling thread). The joined stream is read back and compared with the
// data before it is answered; should that ever fail, the data is compressed
// again in one piece.
std::string zlib_compress_pieces(const uint8_t* data, size_t size, int level, size_t pieces);

}  // namespace dalvern::thelib::png_optimize::deflate
