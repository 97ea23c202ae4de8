/*
 * Resizes images by turning each changed side into a table of source ranges and weights, then
 * applying the tables in two passes. Both public entry points validate sizes and return a plain
 * copy when nothing changes; otherwise they reach a template specialised by sample type and
 * channel count. There the row pass fills a shared float buffer and the column pass reads it, so
 * the first must be complete before the second begins. Within a pass, threads write disjoint bands
 * of rows and keep their scratch lines to themselves.
 */
#include "thelib/image/resample.h"

#include "thelib/base/error.h"
#include "thelib/trace/jobs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

namespace dalvern::thelib::image::resample {

using image::DecodedImage;
using image::PixelLayout;

namespace {

double sinc(double x) {
    // The limit at 0, where the division below would be 0/0 and put a NaN into the weights.
    if (x == 0.0) return 1.0;
    // Exactly 0 at the other integers, where sin() would leave a rounding residue.
    if (x == std::floor(x)) return 0.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// Below this many samples read and written a resize stays on the calling
// thread: starting threads would cost more than they save.
constexpr std::uint64_t kParallelSamples = 1u << 20;
// Keeps this limit from falling below the job system's own threshold for parallel work.
static_assert(kParallelSamples >= trace::jobs::kParallelWork);

// Must agree with the cut-offs in kernel(): a smaller radius would lose taps that have weight, a
// larger one would only visit zeros.
double radius_of(Filter f) { return f == Filter::Triangle ? 1.0 : 3.0; }

// For each output index: the first source index and the normalised weights.
struct Weights {
    std::vector<std::uint32_t> start;
    // At most `taps`. Entries of `w` beyond this count are zero padding that the passes do not
    // read.
    std::vector<std::uint32_t> count;
    std::vector<float> w;  // `taps` entries per output index
    std::uint32_t taps = 0;
};

// Works in pixel centres. Triangle from 4 to 2 pixels: scale 2, support 2, and output 0 is centred
// at 1.0. Source pixels 0, 1 and 2 lie 0.5, 0.5 and 1.5 away, giving kernel values 0.75, 0.75 and
// 0.25. Divided by their sum, 1.75, they become about 0.43, 0.43 and 0.14, with start 0 and count
// 3.
Weights make_weights(std::uint32_t src, std::uint32_t dst, Filter filter) {
    Weights out;
    const double scale = static_cast<double>(src) / dst;
    // Stays at 1 when enlarging, so the kernel keeps its natural width and interpolates between
    // neighbouring source pixels.
    const double filter_scale = std::max(scale, 1.0);
    const double support = radius_of(filter) * filter_scale;
    // The extra 2 leaves room for the floor and ceil that widen the range below, and no output can
    // use more taps than there are source pixels. Lanczos3 from 100 to 50 has support 6, hence 14
    // taps.
    out.taps = static_cast<std::uint32_t>(std::min<double>(std::ceil(support) * 2 + 2, src));
    out.start.resize(dst);
    out.count.resize(dst);
    out.w.assign(static_cast<std::size_t>(dst) * out.taps, 0.0f);
    std::vector<double> tmp(out.taps);
    for (std::uint32_t i = 0; i < dst; ++i) {
        const double center = (i + 0.5) * scale;
        auto left = static_cast<std::int64_t>(std::floor(center - support));
        auto right = static_cast<std::int64_t>(std::ceil(center + support));
        left = std::max<std::int64_t>(left, 0);
        right = std::min<std::int64_t>(right, src);
        // Keep only the taps with a weight.
        double sum = 0.0;
        std::uint32_t n = 0;
        std::int64_t first = -1;
        for (std::int64_t j = left; j < right && n < out.taps; ++j) {
            const double k = kernel(filter, (static_cast<double>(j) + 0.5 - center) / filter_scale);
            // Leading zeros are skipped by moving the start. Zeros after the first weight are
            // stored, since the passes walk a contiguous run of source pixels.
            if (first < 0) {
                if (k == 0.0) continue;
                first = j;
            }
            tmp[n++] = k;
            sum += k;
        }
        while (n > 0 && tmp[n - 1] == 0.0) --n;
        if (first < 0 || n == 0 || sum == 0.0) {
            // Cannot happen with these kernels; take the nearest pixel all the same.
            first = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, src - 1);
            tmp[0] = 1.0;
            n = 1;
            sum = 1.0;
        }
        out.start[i] = static_cast<std::uint32_t>(first);
        out.count[i] = n;
        float* w = &out.w[static_cast<std::size_t>(i) * out.taps];
        // Normalising makes the weights add up to 1, so a flat area keeps its value even where the
        // image edge cuts taps off. The division is done in double and rounded to float once.
        for (std::uint32_t k = 0; k < n; ++k) w[k] = static_cast<float>(tmp[k] / sum);
    }
    return out;
}

// Full scale of a sample type, used as the clamping limit for integers and as the alpha value that
// means opaque.
template <typename T>
constexpr float sample_max() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return 255.0f;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return 65535.0f;
    else return 1.0f;
}

template <typename T>
T to_sample(float v) {
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        constexpr float kMax = sample_max<T>();
        // Written as a negated comparison so that NaN becomes 0 as well; converting NaN or a
        // negative value to an unsigned integer would be undefined.
        if (!(v > 0.0f)) return 0;
        if (v >= kMax) return static_cast<T>(kMax);
        // Adding a half before truncation rounds to nearest: 99.6 becomes 100.1 and is stored as
        // 100.
        return static_cast<T>(v + 0.5f);
    }
}

// The memory is left uninitialised, so callers must write each element before reading it. The
// division guards the byte count against overflow, and a failed allocation is turned into the
// library's own error.
std::unique_ptr<float[]> alloc_floats(std::uint64_t count) {
    if (count > SIZE_MAX / sizeof(float)) throw Error(image::kOutOfMemoryMessage);
    try {
        return std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(count ? count : 1));
    } catch (const std::bad_alloc&) {
        throw Error(image::kOutOfMemoryMessage);
    }
}

// 0 means automatic. It is atomic because a resize on another thread may read it while it is being
// set.
std::atomic<unsigned> forced_threads{0};

// The threads for `work` samples over `rows` rows: one per CPU the process may
// use, or the calling thread alone for a small image.
unsigned threads_for(std::uint64_t work, std::uint32_t rows) {
    // Capped at the row count so that no band ends up empty.
    if (const unsigned forced = forced_threads.load(); forced != 0) return std::min<unsigned>(forced, rows);
    if (work < kParallelSamples) return 1;
    return trace::jobs::thread_count(work, rows);
}

// Runs f(first, last) over [0, rows) cut into `threads` bands of rows, each on
// a thread of its own.
template <typename F>
void in_bands(std::uint32_t rows, unsigned threads, const F& f) {
    if (threads <= 1) {
        f(0, rows);
        return;
    }
    trace::jobs::run_jobs(threads, threads, [&](std::size_t band, std::vector<std::uint8_t>&) {
        // One band's end is computed by the same formula as the next one's start, so the bands
        // leave no gap and do not overlap: 10 rows on 3 threads give 0-3, 3-6 and 6-10. The
        // product is taken in 64 bits because rows times band may exceed 32.
        f(static_cast<std::uint32_t>(std::uint64_t{rows} * band / threads),
          static_cast<std::uint32_t>(std::uint64_t{rows} * (band + 1) / threads));
    });
}

template <typename T, unsigned CH>
void run(const std::uint8_t* src_bytes, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst_bytes, std::uint32_t dw,
         std::uint32_t dh, Filter filter, bool premultiply) {
    constexpr float kMax = sample_max<T>();
    // Two and four channels mean grey or RGB with alpha in the last place.
    constexpr bool kAlpha = CH % 2 == 0;
    const bool premul = premultiply && kAlpha;
    const auto* src = reinterpret_cast<const T*>(src_bytes);
    auto* dst = reinterpret_cast<T*>(dst_bytes);

    const bool same_w = sw == dw, same_h = sh == dh;
    // The table of an unchanged side stays empty; the passes test same_w and same_h before
    // touching it.
    const Weights wx = same_w ? Weights{} : make_weights(sw, dw, filter);
    const Weights wy = same_h ? Weights{} : make_weights(sh, dh, filter);

    // Rows first: sh rows of dw pixels, premultiplied when asked. Each row
    // depends on its own source row only, and each output row of the second
    // pass on `mid` only, so both passes are shared among threads by bands of
    // rows; the arithmetic of every sample is the same on any thread.
    const std::size_t src_row = static_cast<std::size_t>(sw) * CH, mid_row = static_cast<std::size_t>(dw) * CH;
    auto mid = alloc_floats(static_cast<std::uint64_t>(sh) * mid_row);
    const auto rows = [&](std::uint32_t first, std::uint32_t last) {
        // Allocated once per band, so threads do not share it.
        auto line = alloc_floats(src_row);
        for (std::uint32_t y = first; y < last; ++y) {
            const T* s = src + y * src_row;
            float* l = line.get();
            for (std::size_t i = 0; i < src_row; i += CH) {
                if (premul) {
                    const float a = static_cast<float>(s[i + CH - 1]);
                    // Dividing by full scale keeps colour in the sample range: 200 at alpha 51
                    // becomes 200 * 51 / 255 = 40, and the column pass restores 40 * 255 / 51 =
                    // 200.
                    for (unsigned c = 0; c + 1 < CH; ++c) l[i + c] = static_cast<float>(s[i + c]) * a / kMax;
                    l[i + CH - 1] = a;
                } else {
                    for (unsigned c = 0; c < CH; ++c) l[i + c] = static_cast<float>(s[i + c]);
                }
            }
            float* m = mid.get() + y * mid_row;
            if (same_w) {
                std::memcpy(m, l, src_row * sizeof(float));
                continue;
            }
            for (std::uint32_t x = 0; x < dw; ++x) {
                const float* w = &wx.w[static_cast<std::size_t>(x) * wx.taps];
                const float* p = l + static_cast<std::size_t>(wx.start[x]) * CH;
                float acc[CH] = {};
                for (std::uint32_t k = 0; k < wx.count[x]; ++k, p += CH)
                    for (unsigned c = 0; c < CH; ++c) acc[c] += w[k] * p[c];
                for (unsigned c = 0; c < CH; ++c) m[x * CH + c] = acc[c];
            }
        }
    };

    // Then columns, one output row at a time.
    const auto columns = [&](std::uint32_t first, std::uint32_t last) {
        auto out_line = alloc_floats(mid_row);
        for (std::uint32_t y = first; y < last; ++y) {
            const float* row;
            if (same_h) {
                row = mid.get() + y * mid_row;
            } else {
                float* o = out_line.get();
                // The line is reused for the next output row and the loop below adds to it, so it
                // must start from zero.
                std::fill(o, o + mid_row, 0.0f);
                const float* w = &wy.w[static_cast<std::size_t>(y) * wy.taps];
                for (std::uint32_t k = 0; k < wy.count[y]; ++k) {
                    const float* m = mid.get() + (wy.start[y] + k) * mid_row;
                    const float wk = w[k];
                    for (std::size_t i = 0; i < mid_row; ++i) o[i] += wk * m[i];
                }
                row = o;
            }
            T* d = dst + y * mid_row;
            for (std::size_t i = 0; i < mid_row; i += CH) {
                if (premul) {
                    const float a = row[i + CH - 1];
                    const T alpha = to_sample<T>(a);
                    // Tests the alpha as it will be stored: a filtered 8-bit alpha of 0.3 rounds
                    // to 0 and clears the pixel. This also keeps zero and negative alphas out of
                    // the division below.
                    if (static_cast<float>(alpha) <= 0.0f) {
                        for (unsigned c = 0; c < CH; ++c) d[i + c] = T{};
                        continue;
                    }
                    // Uses the filtered alpha before rounding, because colour was weighted at that
                    // precision.
                    const float unmul = kMax / a;
                    for (unsigned c = 0; c + 1 < CH; ++c) d[i + c] = to_sample<T>(row[i + c] * unmul);
                    d[i + CH - 1] = alpha;
                } else {
                    for (unsigned c = 0; c < CH; ++c) d[i + c] = to_sample<T>(row[i + c]);
                }
            }
        }
    };

    // Samples written by both passes. From 1000x1000 to 500x500 RGBA that is 1500 * 500 * 4 =
    // 3,000,000, above the parallel limit.
    const std::uint64_t work = (static_cast<std::uint64_t>(sh) + dh) * dw * CH;
    in_bands(sh, threads_for(work, sh), rows);
    in_bands(dh, threads_for(work, dh), columns);
}

// Turns the run-time channel count into a template argument so the inner loops have a fixed
// length. Counts other than 1 to 3 take the four-channel path.
template <typename T>
void dispatch_channels(unsigned ch, const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                       std::uint32_t dw, std::uint32_t dh, Filter f, bool premul) {
    switch (ch) {
        case 1: run<T, 1>(src, sw, sh, dst, dw, dh, f, premul); break;
        case 2: run<T, 2>(src, sw, sh, dst, dw, dh, f, premul); break;
        case 3: run<T, 3>(src, sw, sh, dst, dw, dh, f, premul); break;
        default: run<T, 4>(src, sw, sh, dst, dw, dh, f, premul); break;
    }
}

void check_sizes(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
    if (sw == 0 || sh == 0) throw Error("Cannot resample an image of zero width or height");
    if (dw == 0 || dh == 0) throw Error("Cannot resample to a zero width or height");
}

}  // namespace

void set_threads_for_testing(unsigned threads) { forced_threads.store(threads); }

// Symmetric in x. Lanczos3 is negative in places, about -0.135 at 1.5, so filtered values can
// leave the sample range and to_sample has to clamp them.
double kernel(Filter filter, double x) {
    x = std::fabs(x);
    if (filter == Filter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
    return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

DecodedImage resize(const DecodedImage& src, std::uint32_t width, std::uint32_t height, Filter filter,
                    bool premultiply_alpha) {
    check_sizes(src.width(), src.height(), width, height);
    // Beyond saving work, this avoids the premultiply round trip, which would clear the colour of
    // fully transparent pixels.
    if (width == src.width() && height == src.height()) return src.clone();
    DecodedImage out = DecodedImage::allocate(width, height, src.layout());
    const unsigned ch = src.channels();
    switch (image::bytes_per_sample(src.layout())) {
        case 1:
            dispatch_channels<std::uint8_t>(ch, src.data(), src.width(), src.height(), out.data(), width, height, filter,
                                            premultiply_alpha);
            break;
        case 2:
            dispatch_channels<std::uint16_t>(ch, src.data(), src.width(), src.height(), out.data(), width, height, filter,
                                             premultiply_alpha);
            break;
        default:
            dispatch_channels<float>(ch, src.data(), src.width(), src.height(), out.data(), width, height, filter,
                                     premultiply_alpha);
            break;
    }
    return out;
}

std::vector<std::uint8_t> resize_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t new_width, std::uint32_t new_height, Filter filter,
                                       bool premultiply_alpha) {
    // Has to come first, since the buffer check below divides by width and height.
    check_sizes(width, height, new_width, new_height);
    // The divisions show that width * height is no larger than the pixels present, so the product
    // that follows cannot overflow. They round down, hence the exact comparison: 20 bytes for a
    // 2x2 image pass the first test but differ from 16.
    if (rgba.size() / 4 / width / height != 1 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
        throw Error("Pixel buffer does not match the image size");
    image::check_decoded_size(new_width, new_height, 4);
    std::vector<std::uint8_t> out;
    try {
        out.resize(static_cast<std::size_t>(new_width) * new_height * 4);
    } catch (const std::bad_alloc&) {
        throw Error(image::kOutOfMemoryMessage);
    }
    if (width == new_width && height == new_height) {
        std::memcpy(out.data(), rgba.data(), rgba.size());
        return out;
    }
    run<std::uint8_t, 4>(rgba.data(), width, height, out.data(), new_width, new_height, filter, premultiply_alpha);
    return out;
}

}  // namespace dalvern::thelib::image::resample
