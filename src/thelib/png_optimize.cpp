#include "thelib/png_optimize.h"

#include "thelib/base/error.h"
#include "thelib/io/atomic_file.h"
#include "thelib/io/fd.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/png_optimize/chunks.h"
#include "thelib/png_optimize/deflate.h"
#include "thelib/png_optimize/pixels.h"
#include "thelib/png_optimize/pool.h"
#include "thelib/png_optimize/reduce.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

namespace dalvern::thelib::png_optimize {

namespace {

constexpr const char* kTarget = "dalvern::thelib::png_optimize";
constexpr const char* kOutOfMemory = "Not enough memory to optimise the image";

// The final compression, and the quick one the trials are compared with. The
// quickest levels rank the filters of screenshots wrongly (by up to a tenth of
// their size); from level 4 on they rank them as the final level does, at
// little more cost. On small images (filtered rows of at most kSmallImageBytes),
// where compression costs little, a closer level ranks icons better too.
constexpr int kFinalLevel = 11;
constexpr int kQuickLevel = 4;
constexpr int kQuickLevelSmall = 7;
constexpr uint64_t kSmallImageBytes = uint64_t{2} << 20;
// Tiny images (filtered rows of at most this many bytes) try more filter sets,
// and the few that rank best go through the final compressors.
constexpr uint64_t kTinyImageBytes = 4096;
constexpr size_t kTinyFinalists = 3;
// The trials of images whose filtered rows are at most this large run a job
// for each layout rather than for each strategy.
constexpr uint64_t kGroupedTrialBytes = uint64_t{256} << 10;
// Work that runs on the calling thread when it is this small (the trials: the
// filtered rows of all layouts together; the zlib library's final streams: the
// rows chosen): starting a worker and bringing in its compressor's memory
// would cost more than the work.
constexpr uint64_t kTrialsHereBytes = uint64_t{32} << 10;
constexpr uint64_t kZlibHereBytes = uint64_t{8} << 10;
// A quick compression may rank trials that come within a few percent of each
// other either way round (by a quarter on gradients): on a small image up to
// kMaxFinalists of them, all within kCloseTrial of the best, are compressed for
// the file, and the smallest file wins. Runners-up of more than kRivalZlibBytes
// go through the zlib library's default strategy as well.
constexpr double kCloseTrial = 1.06;
constexpr size_t kMaxFinalists = 3;
constexpr uint64_t kRivalZlibBytes = uint64_t{64} << 10;
// The trials filter and compress the rows in independent slices of about this
// size, which bounds their buffers and spreads a large image over the pool.
// Deflate looks back 32 KiB only, so slicing barely changes the sizes compared.
constexpr size_t kSliceBytes = size_t{1} << 20;
// The final compression of a large image runs in pieces of at least this size,
// at most this many, side by side. Each piece starts without the 32 KiB of
// history before it: a quarter of a megabyte or more per piece keeps that loss
// to about half a percent on screenshots (a quarter of a percent more than
// pieces twice as large), and an image of one or two megabytes of rows waits
// half as long for its final compression. The count depends on the size alone,
// so the bytes written are the same on every machine.
constexpr size_t kPieceBytes = size_t{256} << 10;
constexpr size_t kMaxPieces = 8;
// iCCP profiles larger than this are left as they are.
constexpr size_t kMaxProfileBytes = size_t{64} << 20;

using chunks::Chunk;
using pixels::Image;

// ---- filter strategies --------------------------------------------------------

enum class Strategy : uint8_t { None, Sub, Entropy, Bigrams, MinSum };
constexpr std::array<Strategy, 4> kStrategies{Strategy::None, Strategy::Sub, Strategy::Entropy, Strategy::Bigrams};
// A tiny image also tries the filter of each row whose bytes are nearest to
// zeros: on small photos and gradients it often wins by a few percent, and
// with the rows of a tiny image it costs next to nothing.
constexpr std::array<Strategy, 5> kTinyStrategies{Strategy::None, Strategy::Sub, Strategy::Entropy, Strategy::Bigrams,
                                                  Strategy::MinSum};

// Rows of packed pixels: a whole image, or one Adam7 pass of an image that stays
// interlaced. Each segment starts without a previous row.
struct Segment {
    const uint8_t* data;
    size_t stride;
    size_t rows;
};

// The magnitudes of the bytes read as signed values, summed: how far the
// filtered row is from all zeros.
uint64_t signed_sum(const uint8_t* v, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += v[i] < 128 ? v[i] : 256u - v[i];
    return sum;
}

class RowChooser {
public:
    RowChooser(Strategy s, size_t stride, size_t bpp) : strategy_(s), stride_(stride), bpp_(bpp) {
        if (s != Strategy::None && s != Strategy::Sub) scratch_.resize(5 * stride);
        if (s == Strategy::Bigrams) seen_.assign(65536 / 64, 0);
        if (s == Strategy::Entropy) {
            // c log2 c for every count a row can hold, worked out once for all
            // its rows rather than for every byte value of every filter of every row.
            xlogx_.resize(stride + 1);
            for (size_t c = 2; c <= stride; ++c) xlogx_[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
        }
    }

    // Filters `cur` into `out` (filter byte first) and answers the filter used.
    // `same`, when given, receives a bit for every filter that gives the very
    // same bytes as the one used (its own bit included).
    uint8_t filter(const uint8_t* cur, const uint8_t* prev, uint8_t* out, uint8_t* same = nullptr) {
        if (strategy_ == Strategy::None || strategy_ == Strategy::Sub) {
            const uint8_t type = strategy_ == Strategy::None ? 0 : 1;
            out[0] = type;
            pixels::filter_row(type, cur, prev, stride_, bpp_, out + 1);
            if (same) *same = static_cast<uint8_t>(1u << type);
            return type;
        }
        std::array<double, 5> score{};
        for (uint8_t t = 0; t < 5; ++t) {
            uint8_t* row = scratch_.data() + t * stride_;
            pixels::filter_row(t, cur, prev, stride_, bpp_, row);
            score[t] = strategy_ == Strategy::Entropy  ? entropy(row)
                       : strategy_ == Strategy::MinSum ? static_cast<double>(signed_sum(row, stride_))
                                                       : bigrams(row);
        }
        // Where filters tie (flat areas, gradients: None and Up both give one
        // value repeated), the one nearest to zeros wins: it repeats across rows.
        uint8_t type = 0;
        uint64_t type_sum = 0;
        bool summed = false, tied = false;
        for (uint8_t t = 1; t < 5; ++t) {
            if (score[t] > score[type]) continue;
            if (score[t] < score[type]) {
                type = t;
                summed = tied = false;
                continue;
            }
            tied = true;
            if (!summed) {
                type_sum = signed_sum(scratch_.data() + type * stride_, stride_);
                summed = true;
            }
            const uint64_t sum = signed_sum(scratch_.data() + t * stride_, stride_);
            // Still even: the filter of the row above, for a run of equal filter bytes.
            if (sum < type_sum || (sum == type_sum && t == last_ && type != last_)) {
                type = t;
                type_sum = sum;
            }
        }
        last_ = type;
        const uint8_t* chosen = scratch_.data() + type * stride_;
        if (same) {
            *same = static_cast<uint8_t>(1u << type);
            for (uint8_t t = 0; tied && t < 5; ++t)
                if (t != type && std::memcmp(scratch_.data() + t * stride_, chosen, stride_) == 0)
                    *same = static_cast<uint8_t>(*same | (1u << t));
        }
        out[0] = type;
        std::memcpy(out + 1, chosen, stride_);
        return type;
    }

private:
    // Shannon entropy of the bytes, times their number.
    double entropy(const uint8_t* v) const {
        uint32_t counts[256] = {};
        for (size_t i = 0; i < stride_; ++i) ++counts[v[i]];
        double sum = 0;
        for (uint32_t c : counts)
            if (c > 1) sum += xlogx_[c];
        const double n = static_cast<double>(stride_);
        return n * std::log2(n) - sum;
    }

    // The number of distinct pairs of neighbouring bytes.
    double bigrams(const uint8_t* v) {
        size_t distinct = 0;
        touched_.clear();
        for (size_t i = 1; i < stride_; ++i) {
            const unsigned pair = (unsigned{v[i - 1]} << 8) | v[i];
            uint64_t& word = seen_[pair >> 6];
            const uint64_t bit = uint64_t{1} << (pair & 63);
            if (!(word & bit)) {
                if (!word) touched_.push_back(pair >> 6);
                word |= bit;
                ++distinct;
            }
        }
        for (unsigned w : touched_) seen_[w] = 0;
        return static_cast<double>(distinct);
    }

    Strategy strategy_;
    size_t stride_;
    size_t bpp_;
    std::vector<uint8_t> scratch_;  // the five filtered versions of a row
    uint8_t last_ = 0;              // the filter of the row before
    std::vector<uint64_t> seen_;
    std::vector<unsigned> touched_;
    std::vector<double> xlogx_;  // c log2 c by count c
};

// Rows whose bytes come out the same under the filter of the row below them
// take that filter: only the filter byte changes, and a run of equal filter
// bytes compresses better (the first rows of a vertical gradient, for one,
// where None, Up and the others all give the same bytes). `row0` is the first
// filtered row (filter byte first), `pitch` the distance between rows.
void align_filters(std::vector<uint8_t>& filters, const std::vector<uint8_t>& same, uint8_t* row0, size_t pitch) {
    for (size_t i = filters.size(); i-- > 1;) {
        if (!(same[i - 1] & (1u << filters[i])) || filters[i - 1] == filters[i]) continue;
        filters[i - 1] = filters[i];
        if (row0) row0[(i - 1) * pitch] = filters[i];
    }
}

// One candidate layout with its rows.
struct Plan {
    Image image;
    std::array<pixels::PassImage, 7> passes;  // filled when the output stays interlaced
    bool interlaced = false;
    std::vector<Segment> segments;
    size_t bpp = 1;

    uint64_t filtered_size() const {
        uint64_t n = 0;
        for (const auto& s : segments) n += (uint64_t{s.stride} + 1) * s.rows;
        return n;
    }
};

void make_segments(Plan& plan) {
    plan.bpp = plan.image.format.filter_bpp();
    plan.segments.clear();
    if (!plan.interlaced) {
        plan.segments.push_back({plan.image.pixels.data(), plan.image.stride, plan.image.height});
        return;
    }
    plan.passes = pixels::split_passes(plan.image);
    for (const auto& p : plan.passes)
        if (p.rows) plan.segments.push_back({p.pixels.data(), p.stride, p.rows});
}

// A piece of work for the pool: rows [first, first+count) of one segment, filtered
// into a buffer of the worker's that the next slice reuses, and compressed quickly.
struct SliceResult {
    uint64_t compressed = 0;
    std::vector<uint8_t> filters;
};

SliceResult run_slice(const Segment& seg, size_t first, size_t count, size_t bpp, Strategy s, int level) {
    SliceResult r;
    r.filters.resize(count);
    RowChooser chooser(s, seg.stride, bpp);
    thread_local std::vector<uint8_t> buf;
    const size_t size = (seg.stride + 1) * count;
    if (buf.size() < size) buf.resize(size);
    std::vector<uint8_t> same(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t y = first + i;
        const uint8_t* cur = seg.data + y * seg.stride;
        const uint8_t* prev = y ? cur - seg.stride : nullptr;
        r.filters[i] = chooser.filter(cur, prev, buf.data() + i * (seg.stride + 1), &same[i]);
    }
    align_filters(r.filters, same, buf.data(), seg.stride + 1);
    r.compressed = deflate::compressed_size(buf.data(), size, level);
    return r;
}

struct TrialResult {
    Strategy strategy = Strategy::None;
    uint64_t size = 0;
    std::vector<uint8_t> filters;  // one per row over all segments
};

// Runs every strategy on every plan on the shared pool, and `meanwhile` on the
// calling thread; answers the trials of each plan in the order of the
// strategies. A large image goes to the pool in slices, a job for each
// strategy; a small one in a job for each layout, all strategies in turn, so
// that it keeps few threads busy: starting threads and bringing in their
// compressors' memory (whose first use the process pays for one page at a
// time, one page after another whatever the thread) would cost it more than
// the trials themselves. The trials of a tiny one run on the calling thread.
std::vector<std::vector<TrialResult>> run_trials(const std::vector<Plan>& plans,
                                                 const std::function<void()>& meanwhile = {}) {
    uint64_t total = 0;
    for (const auto& p : plans) total += p.filtered_size();
    const bool here = total <= kTrialsHereBytes;
    auto& pool = pool::ThreadPool::shared();
    struct Job {
        size_t plan;
        std::vector<size_t> strategies;
        std::future<std::vector<SliceResult>> result;
    };
    std::vector<std::vector<TrialResult>> results(plans.size());
    for (auto& r : results) {
        r.resize(kStrategies.size());
        for (size_t s = 0; s < kStrategies.size(); ++s) r[s].strategy = kStrategies[s];
    }
    uint64_t largest = 0;
    for (const auto& p : plans) largest = std::max(largest, p.filtered_size());
    const int level = largest <= kSmallImageBytes ? kQuickLevelSmall : kQuickLevel;
    std::vector<std::vector<size_t>> groups;
    if (largest <= kGroupedTrialBytes) {
        groups.emplace_back();
        for (size_t s = 0; s < kStrategies.size(); ++s) groups.back().push_back(s);
    } else {
        for (size_t s = 0; s < kStrategies.size(); ++s) groups.push_back({s});
    }
    std::vector<Job> jobs;
    // The jobs read the plans: every job queued is waited for before anything is
    // thrown out of here.
    const auto wait_all = [&jobs] {
        for (auto& j : jobs)
            if (j.result.valid()) j.result.wait();
    };
    try {
        for (size_t p = 0; p < plans.size(); ++p) {
            for (const auto& group : groups) {
                for (const auto& seg : plans[p].segments) {
                    const size_t rows_per_slice = std::max<size_t>(1, kSliceBytes / (seg.stride + 1));
                    for (size_t first = 0; first < seg.rows; first += rows_per_slice) {
                        const size_t count = std::min(rows_per_slice, seg.rows - first);
                        const size_t bpp = plans[p].bpp;
                        const Segment* sp = &seg;
                        jobs.push_back({p, group, {}});
                        auto job = [=] {
                            std::vector<SliceResult> out;
                            for (size_t s : group) out.push_back(run_slice(*sp, first, count, bpp, kStrategies[s], level));
                            return out;
                        };
                        if (here) {
                            std::packaged_task<std::vector<SliceResult>()> task(job);
                            jobs.back().result = task.get_future();
                            task();
                        } else {
                            jobs.back().result = pool.submit(job);
                        }
                    }
                }
            }
        }
        if (meanwhile && !here) meanwhile();
    } catch (...) {
        wait_all();
        throw;
    }
    std::exception_ptr failure;
    for (auto& j : jobs) {
        try {
            std::vector<SliceResult> slices = j.result.get();
            for (size_t i = 0; i < slices.size(); ++i) {
                auto& t = results[j.plan][j.strategies[i]];
                t.size += slices[i].compressed;
                t.filters.insert(t.filters.end(), slices[i].filters.begin(), slices[i].filters.end());
            }
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return results;
}

std::vector<uint8_t> filtered_data(const Plan& plan, const std::vector<uint8_t>& filters) {
    std::vector<uint8_t> out(plan.filtered_size());
    uint8_t* dst = out.data();
    size_t row = 0;
    for (const auto& seg : plan.segments) {
        for (size_t y = 0; y < seg.rows; ++y, ++row) {
            const uint8_t* cur = seg.data + y * seg.stride;
            dst[0] = filters[row];
            pixels::filter_row(filters[row], cur, y ? cur - seg.stride : nullptr, seg.stride, plan.bpp, dst + 1);
            dst += seg.stride + 1;
        }
    }
    return out;
}

// ---- final compression -------------------------------------------------------

// The smallest zlib stream of `data` from the final compressors: libdeflate at
// level 11 (in pieces side by side on a large image), and beside it the zlib
// library's encoder, which wins on noisy photos (Huffman coding alone) and on
// some icons (its lazy matching, its filtered strategy). Ties go to libdeflate.
// On a small image the zlib library's strategies run one after another on a
// worker while the caller compresses with libdeflate (on the caller after it,
// when the rows are few); on a large one each runs on a worker of its own
// beside the pieces, the default strategy only when the rows shrank more than
// kRedundantRatio times in the quick compression (to `quick_size` bytes).
const std::vector<int> kZlibSmall{Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY};
const std::vector<int> kZlibLarge{Z_HUFFMAN_ONLY, Z_RLE};
// On such rows of a large image (gradients, flat backgrounds) the zlib
// library's lazy matching often beats libdeflate by a fifth, and runs quickly.
constexpr uint64_t kRedundantRatio = 64;
// The zlib library's strategies that a tiny image's candidates go through.
const std::vector<int> kZlibTiny{Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY};

// The fewest bytes a zlib stream of `size` bytes coded by Huffman codes alone
// can take: every byte a literal of at least one bit, a block header and its
// end code, and the stream's header and check value.
uint64_t huffman_only_floor(uint64_t size) { return (size + 4 + 7) / 8 + 6; }

// The smallest of the zlib library's streams of `data` under `strategies`, ties
// to the first. Huffman coding alone is left out once a stream is already as
// small as it could ever be: on all but noisy rows it could not win.
std::string zlib_smallest(const uint8_t* data, size_t size, const std::vector<int>& strategies) {
    std::string smallest;
    for (int strategy : strategies) {
        if (strategy == Z_HUFFMAN_ONLY && !smallest.empty() && smallest.size() <= huffman_only_floor(size)) continue;
        std::string stream = deflate::zlib_library_compress(data, size, strategy);
        if (smallest.empty() || stream.size() < smallest.size()) smallest = std::move(stream);
    }
    return smallest;
}

std::string compress_final(const std::vector<uint8_t>& data, uint64_t quick_size) {
    const bool small = data.size() <= kSmallImageBytes;
    auto& pool = pool::ThreadPool::shared();
    std::vector<std::future<std::string>> others;
    const auto wait_all = [&others] {
        for (auto& f : others)
            if (f.valid()) f.wait();
    };
    std::string best;
    try {
        // Queued first, so that they run beside the pieces.
        if (small && data.size() <= kZlibHereBytes) {
            best = deflate::zlib_compress(data.data(), data.size(), kFinalLevel);
            std::string stream = zlib_smallest(data.data(), data.size(), kZlibSmall);
            return stream.size() < best.size() ? stream : best;
        }
        if (small) {
            others.push_back(pool.submit([&data] { return zlib_smallest(data.data(), data.size(), kZlibSmall); }));
        } else {
            std::vector<int> strategies = kZlibLarge;
            if (quick_size * kRedundantRatio < data.size()) strategies.push_back(Z_DEFAULT_STRATEGY);
            for (int strategy : strategies)
                others.push_back(pool.submit(
                    [&data, strategy] { return deflate::zlib_library_compress(data.data(), data.size(), strategy); }));
        }
        const size_t pieces = std::clamp<size_t>(data.size() / kPieceBytes, 1, kMaxPieces);
        best = deflate::zlib_compress_pieces(data.data(), data.size(), kFinalLevel, pieces);
    } catch (...) {
        wait_all();
        throw;
    }
    std::exception_ptr failure;
    for (auto& f : others) {
        try {
            std::string stream = f.get();
            if (stream.size() < best.size()) best = std::move(stream);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return best;
}

// The filter of every row of `plan` (over all its segments) under `s`.
std::vector<uint8_t> choose_filters(const Plan& plan, Strategy s, std::vector<uint8_t>& row) {
    std::vector<uint8_t> filters;
    for (const auto& seg : plan.segments) {
        RowChooser chooser(s, seg.stride, plan.bpp);
        row.resize(seg.stride + 1);
        std::vector<uint8_t> seg_filters(seg.rows), same(seg.rows);
        for (size_t y = 0; y < seg.rows; ++y) {
            const uint8_t* cur = seg.data + y * seg.stride;
            seg_filters[y] = chooser.filter(cur, y ? cur - seg.stride : nullptr, row.data(), &same[y]);
        }
        align_filters(seg_filters, same, nullptr, 0);
        filters.insert(filters.end(), seg_filters.begin(), seg_filters.end());
    }
    return filters;
}

// A tiny image's candidate: the rows of one layout under the filters of one
// strategy.
struct TinyCandidate {
    size_t plan;
    Strategy strategy;
    std::vector<uint8_t> data;
};

// Every strategy on every layout, each different set of filters of a layout once.
std::vector<TinyCandidate> tiny_candidates(const std::vector<Plan>& plans) {
    std::vector<TinyCandidate> out;
    std::vector<uint8_t> row;
    for (size_t p = 0; p < plans.size(); ++p) {
        std::vector<std::vector<uint8_t>> seen;
        for (Strategy s : kTinyStrategies) {
            std::vector<uint8_t> filters = choose_filters(plans[p], s, row);
            if (std::find(seen.begin(), seen.end(), filters) != seen.end()) continue;
            out.push_back({p, s, filtered_data(plans[p], filters)});
            seen.push_back(std::move(filters));
        }
    }
    return out;
}

// The layout and the strategy chosen, and the image data compressed for the file.
struct FinalChoice {
    size_t plan = 0;
    Strategy strategy = Strategy::None;
    std::string stream;
};

// The final compression of a tiny image. Every candidate is ranked by its quick
// compression at the level of small images, with the layout's PLTE and tRNS
// chunks, and the few that rank best go through the final compressors:
// libdeflate at the final level and the zlib library's strategies. The
// smallest file wins, ties to the better ranked candidate and to libdeflate.
// It all runs on the calling thread: a tiny image costs less to compress than
// a worker and the compressors' memory cost to start.
FinalChoice compress_tiny(const std::vector<Plan>& plans, const std::vector<uint64_t>& extra) {
    const std::vector<TinyCandidate> cands = tiny_candidates(plans);
    std::vector<uint64_t> rank;
    for (const auto& c : cands)
        rank.push_back(deflate::compressed_size(c.data.data(), c.data.size(), kQuickLevelSmall) + extra[c.plan]);
    std::vector<size_t> finalists(cands.size());
    for (size_t i = 0; i < finalists.size(); ++i) finalists[i] = i;
    std::stable_sort(finalists.begin(), finalists.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });
    finalists.resize(std::min(finalists.size(), kTinyFinalists));
    size_t best = finalists.front();
    std::string best_stream;
    for (size_t i : finalists) {
        const auto& data = cands[i].data;
        std::string stream = deflate::zlib_compress(data.data(), data.size(), kFinalLevel);
        std::string other = zlib_smallest(data.data(), data.size(), kZlibTiny);
        if (other.size() < stream.size()) stream = std::move(other);
        if (best_stream.empty() || stream.size() + extra[cands[i].plan] < best_stream.size() + extra[cands[best].plan]) {
            best = i;
            best_stream = std::move(stream);
        }
    }
    return {cands[best].plan, cands[best].strategy, std::move(best_stream)};
}

// The final compression of a trial: the best one by the quick ranking, and on
// a small image the others that came close to it (each set of filters of a
// layout once). The smallest file wins, ties to the best ranked.
FinalChoice compress_ranked(const std::vector<Plan>& plans, const std::vector<std::vector<TrialResult>>& results,
                            const std::vector<uint64_t>& extra) {
    struct Finalist {
        size_t plan;
        size_t trial;
        uint64_t cost;
        std::vector<uint8_t> data;
    };
    std::vector<Finalist> ranked;
    for (size_t p = 0; p < plans.size(); ++p)
        for (size_t s = 0; s < results[p].size(); ++s) ranked.push_back({p, s, results[p][s].size + extra[p], {}});
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.cost < b.cost; });
    std::vector<Finalist> finalists{std::move(ranked.front())};
    const auto is_small = [&](const Finalist& f) { return plans[f.plan].filtered_size() <= kSmallImageBytes; };
    for (size_t i = 1; is_small(finalists.front()) && i < ranked.size() && finalists.size() < kMaxFinalists; ++i) {
        Finalist& f = ranked[i];
        if (!is_small(f)) continue;
        if (static_cast<double>(f.cost) > static_cast<double>(finalists.front().cost) * kCloseTrial) break;
        const bool seen = std::any_of(finalists.begin(), finalists.end(), [&](const Finalist& g) {
            return g.plan == f.plan && results[g.plan][g.trial].filters == results[f.plan][f.trial].filters;
        });
        if (!seen) finalists.push_back(std::move(f));
    }
    for (auto& f : finalists) f.data = filtered_data(plans[f.plan], results[f.plan][f.trial].filters);
    // The runners-up go through libdeflate at the final level on the pool,
    // beside the best one's final compression (one after the other, a small
    // icon's two runners-up took as long as the rest of its optimisation), and
    // larger ones through the zlib library's default strategy too, which wins
    // by a quarter on some of them (bands, gradients).
    struct Rival {
        size_t finalist;
        std::function<std::string()> job;
        std::future<std::string> result;
    };
    std::vector<Rival> rivals;
    for (size_t i = 1; i < finalists.size(); ++i) {
        const std::vector<uint8_t>& d = finalists[i].data;
        rivals.push_back({i, [&d] { return deflate::zlib_compress(d.data(), d.size(), kFinalLevel); }, {}});
        if (d.size() > kRivalZlibBytes)
            rivals.push_back({i, [&d] { return deflate::zlib_library_compress(d.data(), d.size(), Z_DEFAULT_STRATEGY); }, {}});
    }
    std::string idat;
    const auto wait_all = [&rivals] {
        for (auto& r : rivals)
            if (r.result.valid()) r.result.wait();
    };
    try {
        for (auto& r : rivals) r.result = pool::ThreadPool::shared().submit(r.job);
        const auto& d = finalists.front().data;
        idat = compress_final(d, results[finalists.front().plan][finalists.front().trial].size);
    } catch (...) {
        wait_all();
        throw;
    }
    size_t chosen = 0;
    std::exception_ptr failure;
    for (auto& r : rivals) {
        try {
            std::string stream = r.result.get();
            const size_t i = r.finalist;
            if (stream.size() + extra[finalists[i].plan] < idat.size() + extra[finalists[chosen].plan]) {
                idat = std::move(stream);
                chosen = i;
            }
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return {finalists[chosen].plan, results[finalists[chosen].plan][finalists[chosen].trial].strategy, std::move(idat)};
}

// ---- chunks -------------------------------------------------------------------

bool is_named(const Chunk& c, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return c.is(n); });
}

// An iCCP chunk with its profile recompressed, when that is smaller and the
// profile inflates cleanly; otherwise the chunk as it was.
std::string recompress_profile(std::string_view data) {
    const size_t nul = data.find('\0');
    if (nul == std::string_view::npos || nul == 0 || nul > 79 || nul + 2 > data.size() || data[nul + 1] != 0)
        return std::string(data);
    const std::string_view stream = data.substr(nul + 2);
    std::string profile;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::string(data);
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    zs.avail_in = static_cast<uInt>(stream.size());
    int r = Z_OK;
    char buf[16384];
    while (r == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_NO_FLUSH);
        profile.append(buf, sizeof buf - zs.avail_out);
        if (profile.size() > kMaxProfileBytes) return std::string(data);
        if (r == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    if (r != Z_STREAM_END) return std::string(data);
    const std::string packed =
        deflate::zlib_compress_pieces(reinterpret_cast<const uint8_t*>(profile.data()), profile.size(), kFinalLevel, 1);
    if (packed.size() >= stream.size()) return std::string(data);
    return std::string(data.substr(0, nul + 2)) + packed;
}

std::string transparency_data(const Image& img) {
    std::string out;
    if (img.format.color_type == pixels::kPalette) {
        size_t n = img.palette.size();
        while (n > 0 && img.palette[n - 1][3] == 255) --n;
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(img.palette[i][3]));
    } else if (img.key) {
        chunks::append_be16(out, (*img.key)[0]);
        if (img.format.color_type == pixels::kRgb) {
            chunks::append_be16(out, (*img.key)[1]);
            chunks::append_be16(out, (*img.key)[2]);
        }
    }
    return out;
}

std::string palette_data(const Image& img) {
    std::string out;
    for (const auto& e : img.palette)
        for (int c = 0; c < 3; ++c) out.push_back(static_cast<char>(e[c]));
    return out;
}

// The background chunk of a palette image whose palette changed: the entry with
// the same colour in the new palette, if there is one.
std::optional<std::string> remap_background(std::string_view data, const Image& in, const Image& out) {
    if (data.size() != 1) return std::nullopt;
    const size_t old_index = static_cast<uint8_t>(data[0]);
    if (old_index >= in.palette.size()) return std::nullopt;
    const auto& colour = in.palette[old_index];
    for (size_t i = 0; i < out.palette.size(); ++i)
        if (std::equal(colour.begin(), colour.begin() + 3, out.palette[i].begin()))
            return std::string(1, static_cast<char>(i));
    return std::nullopt;
}

std::string assemble(const std::vector<Chunk>& input, const Image& original, const Plan& best,
                     const std::string& idat) {
    const Image& img = best.image;
    const bool layout_changed = !(img.format == original.format);
    const bool palette_changed = img.format.color_type == pixels::kPalette && img.palette != original.palette;

    // Each kept chunk goes where it was: before IDAT or after it, and around PLTE
    // where the input had one. Chunks that must precede PLTE stay before it and
    // bKGD and hIST after it, wherever the palette lands.
    enum class Place { Free, BeforePalette, AfterPalette };
    struct Kept {
        std::string encoded;
        bool after_plte;
        Place place;
    };
    std::vector<Kept> before_idat;
    std::vector<std::string> after_idat;
    bool seen_plte = false, seen_idat = false;
    std::string suggested_palette;
    for (const auto& c : input) {
        if (c.is("IDAT")) {
            seen_idat = true;
            continue;
        }
        if (c.is("PLTE")) {
            if (!seen_plte && original.format.color_type != pixels::kPalette) suggested_palette = std::string(c.data);
            seen_plte = true;
            continue;
        }
        if (is_named(c, {"IHDR", "tRNS"})) continue;
        std::string data(c.data);
        if (is_named(c, {"bKGD", "sBIT", "hIST"}) && layout_changed) {
            DV_DEBUG(kTarget, "Dropping the {} chunk: the bit depth or colour type changed", c.name());
            continue;
        }
        if (palette_changed && c.is("hIST")) continue;
        if (palette_changed && c.is("bKGD")) {
            auto remapped = remap_background(c.data, original, img);
            if (!remapped) continue;
            data = *remapped;
        }
        if (c.is("iCCP")) data = recompress_profile(c.data);

        std::string encoded;
        chunks::append_chunk(encoded, c.name(), data);
        if (seen_idat) {
            after_idat.push_back(std::move(encoded));
            continue;
        }
        Place place = Place::Free;
        if (is_named(c, {"cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "cICP", "mDCV", "cLLI"})) place = Place::BeforePalette;
        if (is_named(c, {"bKGD", "hIST"})) place = Place::AfterPalette;
        before_idat.push_back({std::move(encoded), seen_plte, place});
    }

    std::string out(chunks::kSignature);
    pixels::Header h{img.width, img.height, img.format, best.interlaced};
    chunks::append_chunk(out, "IHDR", pixels::serialize_header(h));
    std::string palette;
    if (img.format.color_type == pixels::kPalette)
        palette = palette_data(img);
    else if (img.format.color_type == pixels::kRgb || img.format.color_type == pixels::kRgba)
        palette = suggested_palette;  // a true-colour image's suggested palette
    const std::string trns = transparency_data(img);
    if (palette.empty()) {
        for (const auto& k : before_idat) out += k.encoded;
        if (!trns.empty()) chunks::append_chunk(out, "tRNS", trns);
    } else {
        size_t split = 0;
        for (size_t i = 0; i < before_idat.size(); ++i)
            if (seen_plte ? !before_idat[i].after_plte : before_idat[i].place == Place::BeforePalette) split = i + 1;
        for (size_t i = 0; i < before_idat.size(); ++i) {
            const auto& k = before_idat[i];
            if ((i < split && k.place != Place::AfterPalette) || (i >= split && k.place == Place::BeforePalette))
                out += k.encoded;
        }
        chunks::append_chunk(out, "PLTE", palette);
        if (!trns.empty()) chunks::append_chunk(out, "tRNS", trns);
        for (size_t i = 0; i < before_idat.size(); ++i) {
            const auto& k = before_idat[i];
            if ((i < split && k.place == Place::AfterPalette) || (i >= split && k.place != Place::BeforePalette))
                out += k.encoded;
        }
    }
    // One IDAT chunk, unless the data outgrows the largest chunk.
    constexpr size_t kMaxChunk = 0x7fffffff;
    for (size_t pos = 0; pos < idat.size(); pos += kMaxChunk)
        chunks::append_chunk(out, "IDAT", std::string_view(idat).substr(pos, kMaxChunk));
    for (const auto& c : after_idat) out += c;
    chunks::append_chunk(out, "IEND", "");
    return out;
}

std::string optimize(std::string_view input) {
    const std::vector<Chunk> list = chunks::parse_chunks(input);
    pixels::DecodeInfo info;
    Image image = pixels::decode(list, &info);

    // Animation frames (fdAT) and unknown critical chunks depend on the layout, so
    // those files keep theirs, interlacing included; so does a palette image whose
    // pixels name entries it does not have.
    const bool animated = std::any_of(list.begin(), list.end(), [](const Chunk& c) { return c.is("acTL"); });
    const bool unknown_critical = std::any_of(list.begin(), list.end(), [](const Chunk& c) {
        return c.critical() && !is_named(c, {"IHDR", "PLTE", "IDAT", "IEND"});
    });
    const bool keep_layout = animated || unknown_critical || info.palette_index_out_of_range;

    // The input's layout without its pixels, for the chunks that depend on it.
    Image input_layout;
    input_layout.width = image.width;
    input_layout.height = image.height;
    input_layout.format = image.format;
    input_layout.palette = image.palette;
    input_layout.key = image.key;

    std::vector<Plan> plans;
    if (keep_layout) {
        plans.push_back(Plan{std::move(image), {}, (animated || unknown_critical) && info.header.interlaced, {}, 1});
    } else {
        for (auto& c : reduce::candidates(image)) plans.push_back(Plan{std::move(c), {}, false, {}, 1});
        image = Image();
    }
    for (auto& p : plans) make_segments(p);

    // A layout costs its PLTE and tRNS chunks as well as its image data.
    std::vector<uint64_t> extra(plans.size(), 0);
    uint64_t largest = 0;
    for (size_t p = 0; p < plans.size(); ++p) {
        const Image& img = plans[p].image;
        if (img.format.color_type == pixels::kPalette) extra[p] += 12 + 3 * img.palette.size();
        const size_t trns = transparency_data(img).size();
        if (trns) extra[p] += 12 + trns;
        largest = std::max(largest, plans[p].filtered_size());
    }
    size_t best_plan = 0;
    Strategy best_strategy = Strategy::None;
    std::string idat;
    if (largest <= kTinyImageBytes) {
        // A tiny image costs next to nothing to compress, and a quick ranking is
        // least sure on a few hundred bytes: more filter sets are tried, and the
        // few that rank best go through the final compressors.
        FinalChoice choice = compress_tiny(plans, extra);
        best_plan = choice.plan;
        best_strategy = choice.strategy;
        idat = std::move(choice.stream);
    } else {
        // Fast evaluation: the trials are ranked by their quick compression with
        // the layout's PLTE and tRNS chunks, and the best one is compressed for
        // the file.
        // The trials of a small image take about as long as readying the final
        // compressor, which the caller does meanwhile.
        const bool small = largest <= kSmallImageBytes;
        const auto results = run_trials(plans, small ? [] { deflate::prepare(kFinalLevel); } : std::function<void()>());
        FinalChoice choice = compress_ranked(plans, results, extra);
        best_plan = choice.plan;
        best_strategy = choice.strategy;
        idat = std::move(choice.stream);
    }
    const Plan& chosen = plans[best_plan];
    DV_DEBUG(kTarget, "Chose layout {}/{} with strategy {} of {} layouts ({} bytes of image data)",
             chosen.image.format.color_type, chosen.image.format.bit_depth, static_cast<int>(best_strategy),
             plans.size(), idat.size());
    return assemble(list, input_layout, chosen, idat);
}

// The input's bytes, no more than its size when opened: a file that grows
// meanwhile is read as it was. The file is opened without blocking, so a FIFO
// or a device swapped in after the caller's check cannot hold the call either.
std::string read_input(const std::string& path) {
    const auto fail = [&](const char* reason) {
        return Error(fmt::format("Unable to read input file {}: {}", json::debug_str(path), reason));
    };
    struct stat st;
    fd::UniqueFd in;
    try {
        in = fd::open_regular_file(path, &st);
    } catch (const Error& e) {
        throw fail(e.what());
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    try {
        data.resize(fd::read_full(in.get(), data.data(), data.size()));
    } catch (const Error& e) {
        throw fail(e.what());
    }
    return data;
}

// Whether `a` and `b` name the same file.
bool same_file(const std::string& a, const struct stat& a_stat, const std::string& b) {
    struct stat b_stat;
    return a == b || (::stat(b.c_str(), &b_stat) == 0 && a_stat.st_dev == b_stat.st_dev && a_stat.st_ino == b_stat.st_ino);
}

}  // namespace

std::string optimize_png(std::string_view input) {
    try {
        return optimize(input);
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error(kOutOfMemory);
    } catch (const std::length_error&) {
        throw Error(kOutOfMemory);
    } catch (const std::exception& e) {  // for instance no thread could be started
        throw Error(e.what());
    }
}

void optimize_file(const std::string& input_path, const std::string& output_path) {
    struct stat st;
    if (::stat(input_path.c_str(), &st) != 0)
        throw Error(fmt::format("Unable to read metadata from input file {}: {}", json::debug_str(input_path),
                                os_error_text(errno)));
    // A FIFO or a device would never end (or never begin); a folder fails on reading.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw Error(fmt::format("Not a regular file: '{}'", input_path));
    std::string output;
    try {
        std::string input = read_input(input_path);
        output = optimize_png(input);
        DV_DEBUG(kTarget, "Optimised {} from {} to {} bytes", input_path, input.size(), output.size());
        // A result that is not smaller is of no use: the output is the input as it was.
        if (output.size() >= input.size()) {
            DV_DEBUG(kTarget, "{} is already as small as the optimiser makes it; kept as it is", input_path);
            if (same_file(input_path, st, output_path)) return;
            output = std::move(input);
        }
    } catch (const std::bad_alloc&) {
        throw Error(kOutOfMemory);
    } catch (const std::length_error&) {
        throw Error(kOutOfMemory);
    }
    try {
        atomic_file::Replacement out(output_path);
        fd::write_all(out.fd(), output);
        // A file that replaces one the user has is synced before it is renamed
        // over it, so that a crash leaves the old content or the new. A new file
        // replaces nothing: unsynced, a crash can cost only the new file itself,
        // which the input still makes again, so it is not synced (a sync costs
        // a small image's optimisation as much again).
        if (out.replaces_existing()) {
            out.commit();
        } else {
            out.finish(/*sync=*/false);
            out.place();
        }
    } catch (const Error& e) {
        throw Error(fmt::format("Unable to write to file {}: {}", output_path, e.what()));
    }
    // The attributes follow the written file; failing to copy them does not undo it.
    if (::chmod(output_path.c_str(), st.st_mode & 07777) != 0)
        DV_WARN(kTarget, "Unable to copy permissions to {}: {}", output_path, os_error_text(errno));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, output_path.c_str(), times, 0) != 0)
        DV_WARN(kTarget, "Unable to copy file times to {}: {}", output_path, os_error_text(errno));
}

}  // namespace dalvern::thelib::png_optimize
