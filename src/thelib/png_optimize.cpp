#include "thelib/png_optimize.h"

#include "thelib/base/error.h"
#include "thelib/io/atomic_file.h"
#include "thelib/io/fd.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/png_optimize/chunks.h"
#include "thelib/png_optimize/pixels.h"
#include "thelib/png_optimize/pool.h"
#include "thelib/png_optimize/reduce.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

namespace dalvern::thelib::png_optimize {

namespace {

constexpr const char* kTarget = "dalvern::thelib::png_optimize";
constexpr const char* kOutOfMemory = "Not enough memory to optimise the image";

// The final compression, and the quick one the trials are compared with. Where
// the heuristics tied, the highest level is tried beside the final one: on such
// regular data (gradients, flat areas) it often parses much better.
constexpr int kFinalLevel = 11;
constexpr int kHighestLevel = 12;
// The quick level ranks the trials of large images; small ones, where every byte
// of difference counts and compression costs little, are ranked at a closer level.
constexpr int kQuickLevel = 2;
constexpr int kQuickLevelSmall = 9;
constexpr uint64_t kSmallImageBytes = uint64_t{1} << 20;
// The trials compress the filtered data in independent slices of about this size,
// which bounds their memory and spreads them over the pool. Deflate looks back
// 32 KiB only, so slicing barely changes the sizes being compared.
constexpr size_t kSliceBytes = size_t{1} << 20;
// The heuristics count as tied on an image when at least one row in this many
// tied in one of their trials.
constexpr size_t kTiedRowsShare = 8;
// Runners-up within this share of the best quick cost, at most this many
// trials in all, are compressed at the final level where the heuristics tied.
constexpr uint64_t kRunnerUpPercent = 15;
constexpr size_t kMaxFinalists = 2;
// iCCP profiles larger than this are left as they are.
constexpr size_t kMaxProfileBytes = size_t{64} << 20;

using chunks::Chunk;
using pixels::Image;

// ---- compressors ------------------------------------------------------------

libdeflate_compressor* compressor(int level) {
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    thread_local std::array<std::unique_ptr<libdeflate_compressor, Free>, 13> cache;
    auto& slot = cache[static_cast<size_t>(level)];
    if (!slot) {
        slot.reset(libdeflate_alloc_compressor(level));
        if (!slot) throw std::bad_alloc();
    }
    return slot.get();
}

std::string zlib_compress(const uint8_t* data, size_t size, int level) {
    libdeflate_compressor* c = compressor(level);
    std::string out(libdeflate_zlib_compress_bound(c, size), '\0');
    const size_t n = libdeflate_zlib_compress(c, data, size, out.data(), out.size());
    if (n == 0) throw Error("Failed to compress the image data");
    out.resize(n);
    return out;
}

// ---- filter strategies --------------------------------------------------------

enum class Strategy : uint8_t { None, Sub, Entropy, Bigrams, Up, Average, Paeth, MinSum };
// The strategies every image is tried with.
constexpr std::array<Strategy, 4> kStrategies{Strategy::None, Strategy::Sub, Strategy::Entropy, Strategy::Bigrams};
// Tried as well when the heuristics could not tell filters apart on some row:
// they then fall back to None, which on gradients and flat areas is far from the
// best (a vertical gradient filtered Up compresses to a fraction of None). The
// fixed filters they could not choose between, and the smallest sum of the
// filtered bytes, a heuristic that settles such rows differently.
constexpr std::array<Strategy, 4> kTieStrategies{Strategy::Up, Strategy::Average, Strategy::Paeth, Strategy::MinSum};

// Rows of packed pixels: a whole image, or one Adam7 pass of an image that stays
// interlaced. Each segment starts without a previous row.
struct Segment {
    const uint8_t* data;
    size_t stride;
    size_t rows;
};

class RowChooser {
public:
    RowChooser(Strategy s, size_t stride, size_t bpp) : strategy_(s), stride_(stride), bpp_(bpp) {
        if (s == Strategy::Entropy || s == Strategy::Bigrams || s == Strategy::MinSum)
            for (auto& b : scratch_) b.resize(stride);
        if (s == Strategy::Bigrams) seen_.assign(65536 / 64, 0);
    }

    // Filters `cur` into `out` (filter byte first) and answers the filter used.
    uint8_t filter(const uint8_t* cur, const uint8_t* prev, uint8_t* out) {
        uint8_t type = 0;
        switch (strategy_) {
            case Strategy::None: break;
            case Strategy::Sub: type = 1; break;
            case Strategy::Up: type = 2; break;
            case Strategy::Average: type = 3; break;
            case Strategy::Paeth: type = 4; break;
            case Strategy::Entropy:
            case Strategy::Bigrams:
            case Strategy::MinSum: {
                double best = 0;
                bool tie = false;
                for (uint8_t t = 0; t < 5; ++t) {
                    pixels::filter_row(t, cur, prev, stride_, bpp_, scratch_[t].data());
                    const double score = strategy_ == Strategy::Entropy   ? entropy(scratch_[t])
                                         : strategy_ == Strategy::Bigrams ? bigrams(scratch_[t])
                                                                          : signed_sum(scratch_[t]);
                    if (t == 0 || score < best) {
                        best = score;
                        type = t;
                        tie = false;
                    } else if (score == best) {
                        tie = true;
                    }
                }
                if (tie) ++ties_;
                out[0] = type;
                std::memcpy(out + 1, scratch_[type].data(), stride_);
                return type;
            }
        }
        out[0] = type;
        pixels::filter_row(type, cur, prev, stride_, bpp_, out + 1);
        return type;
    }

    // Rows on which the best score was shared by another filter.
    size_t ties() const { return ties_; }

private:
    // Shannon entropy of the bytes, times their number.
    static double entropy(const std::vector<uint8_t>& v) {
        uint32_t counts[256] = {};
        for (uint8_t b : v) ++counts[b];
        double sum = 0;
        for (uint32_t c : counts)
            if (c) sum += c * std::log2(static_cast<double>(c));
        const double n = static_cast<double>(v.size());
        return n * std::log2(n) - sum;
    }

    // The bytes read as signed values, their magnitudes summed.
    static double signed_sum(const std::vector<uint8_t>& v) {
        uint64_t sum = 0;
        for (uint8_t b : v) sum += b < 128 ? b : 256u - b;
        return static_cast<double>(sum);
    }

    // The number of distinct pairs of neighbouring bytes.
    double bigrams(const std::vector<uint8_t>& v) {
        size_t distinct = 0;
        touched_.clear();
        for (size_t i = 1; i < v.size(); ++i) {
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
    std::array<std::vector<uint8_t>, 5> scratch_;
    std::vector<uint64_t> seen_;
    std::vector<unsigned> touched_;
    size_t ties_ = 0;
};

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

// A piece of work for the pool: rows [first, first+count) of one segment.
struct SliceResult {
    uint64_t compressed = 0;
    std::vector<uint8_t> filters;
    size_t ties = 0;
    // The compressed bytes, kept when the slice is the whole image: then they
    // are a complete zlib stream of it.
    std::optional<std::string> stream;
};

SliceResult run_slice(const Segment& seg, size_t first, size_t count, size_t bpp, Strategy s, int level,
                      bool whole_image) {
    SliceResult r;
    r.filters.resize(count);
    RowChooser chooser(s, seg.stride, bpp);
    std::vector<uint8_t> buf((seg.stride + 1) * count);
    for (size_t i = 0; i < count; ++i) {
        const size_t y = first + i;
        const uint8_t* cur = seg.data + y * seg.stride;
        const uint8_t* prev = y ? cur - seg.stride : nullptr;
        r.filters[i] = chooser.filter(cur, prev, buf.data() + i * (seg.stride + 1));
    }
    r.ties = chooser.ties();
    libdeflate_compressor* c = compressor(level);
    std::string out(libdeflate_zlib_compress_bound(c, buf.size()), '\0');
    r.compressed = libdeflate_zlib_compress(c, buf.data(), buf.size(), out.data(), out.size());
    if (whole_image && r.compressed != 0) {
        out.resize(r.compressed);
        r.stream = std::move(out);
    }
    return r;
}

struct TrialResult {
    Strategy strategy = Strategy::None;
    uint64_t size = 0;
    std::vector<uint8_t> filters;  // one per row over all segments
    size_t ties = 0;
    std::optional<std::string> stream;  // the quick compression, for a one-slice image
};

// Runs the strategies on every plan (each plan its own list) on the shared pool;
// answers the trials of each plan in the order of its list.
std::vector<std::vector<TrialResult>> run_trials(const std::vector<Plan>& plans,
                                                 const std::vector<std::vector<Strategy>>& strategies) {
    auto& pool = pool::ThreadPool::shared();
    struct Job {
        size_t plan, strategy;
        std::future<SliceResult> result;
    };
    std::vector<std::vector<TrialResult>> results(plans.size());
    for (size_t p = 0; p < plans.size(); ++p) {
        results[p].resize(strategies[p].size());
        for (size_t s = 0; s < strategies[p].size(); ++s) results[p][s].strategy = strategies[p][s];
    }
    uint64_t largest = 0;
    for (const auto& p : plans) largest = std::max(largest, p.filtered_size());
    const int level = largest <= kSmallImageBytes ? kQuickLevelSmall : kQuickLevel;
    std::vector<Job> jobs;
    // The jobs read the plans: every job queued is waited for before anything is
    // thrown out of here.
    const auto wait_all = [&jobs] {
        for (auto& j : jobs)
            if (j.result.valid()) j.result.wait();
    };
    try {
        for (size_t p = 0; p < plans.size(); ++p) {
            for (size_t s = 0; s < strategies[p].size(); ++s) {
                for (const auto& seg : plans[p].segments) {
                    const size_t rows_per_slice = std::max<size_t>(1, kSliceBytes / (seg.stride + 1));
                    for (size_t first = 0; first < seg.rows; first += rows_per_slice) {
                        const size_t count = std::min(rows_per_slice, seg.rows - first);
                        const size_t bpp = plans[p].bpp;
                        const Strategy st = strategies[p][s];
                        const Segment* sp = &seg;
                        const bool whole = plans[p].segments.size() == 1 && count == seg.rows;
                        jobs.push_back({p, s, {}});
                        jobs.back().result =
                            pool.submit([=] { return run_slice(*sp, first, count, bpp, st, level, whole); });
                    }
                }
            }
        }
    } catch (...) {
        wait_all();
        throw;
    }
    std::exception_ptr failure;
    for (auto& j : jobs) {
        try {
            SliceResult r = j.result.get();
            auto& t = results[j.plan][j.strategy];
            t.size += r.compressed;
            t.ties += r.ties;
            t.filters.insert(t.filters.end(), r.filters.begin(), r.filters.end());
            if (r.stream) t.stream = std::move(r.stream);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return results;
}

std::string filtered_data(const Plan& plan, const std::vector<uint8_t>& filters) {
    std::string out(plan.filtered_size(), '\0');
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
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
        zlib_compress(reinterpret_cast<const uint8_t*>(profile.data()), profile.size(), kFinalLevel);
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

    const std::vector<std::vector<Strategy>> everyone(plans.size(),
                                                      std::vector<Strategy>(kStrategies.begin(), kStrategies.end()));
    auto results = run_trials(plans, everyone);
    // Where a heuristic met ties on a good share of the rows, the fixed filters
    // it could not choose between are tried too. (A photo ties on a row or two,
    // where they would change nothing but the time taken.)
    std::vector<std::vector<Strategy>> more(plans.size());
    bool any_more = false;
    for (size_t p = 0; p < plans.size(); ++p) {
        size_t rows = 0;
        for (const auto& seg : plans[p].segments) rows += seg.rows;
        const bool tied = std::any_of(results[p].begin(), results[p].end(),
                                      [rows](const TrialResult& t) { return t.ties * kTiedRowsShare >= rows; });
        if (!tied) continue;
        more[p].assign(kTieStrategies.begin(), kTieStrategies.end());
        any_more = true;
    }
    if (any_more) {
        auto extra = run_trials(plans, more);
        for (size_t p = 0; p < plans.size(); ++p)
            for (auto& t : extra[p]) results[p].push_back(std::move(t));
    }

    // A layout costs its PLTE and tRNS chunks as well as its image data.
    const auto cost = [&](size_t p, size_t s) {
        const Image& img = plans[p].image;
        uint64_t extra = 0;
        if (img.format.color_type == pixels::kPalette) extra += 12 + 3 * img.palette.size();
        const size_t trns = transparency_data(img).size();
        if (trns) extra += 12 + trns;
        return results[p][s].size + extra;
    };
    // The trials in order of their quick cost.
    struct Candidate {
        size_t plan, trial;
        uint64_t cost;
    };
    std::vector<Candidate> ranked;
    for (size_t p = 0; p < plans.size(); ++p)
        for (size_t s = 0; s < results[p].size(); ++s) ranked.push_back({p, s, cost(p, s)});
    std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });

    // Fast evaluation compresses only the best trial at the final level. Where
    // the heuristics tied the image is regular (gradients, flat areas), and there
    // the quick level ranks the trials poorly: the close runners-up in the same
    // layout are compressed at the final level too and the smallest is kept.
    std::vector<Candidate> finalists{ranked.front()};
    if (any_more) {
        const uint64_t bound = ranked.front().cost + ranked.front().cost * kRunnerUpPercent / 100;
        for (const auto& c : ranked) {
            if (finalists.size() == kMaxFinalists || c.cost > bound) break;
            if (c.plan != ranked.front().plan) continue;
            const bool same = std::any_of(finalists.begin(), finalists.end(), [&](const Candidate& f) {
                return f.plan == c.plan && results[f.plan][f.trial].filters == results[c.plan][c.trial].filters;
            });
            if (!same) finalists.push_back(c);
        }
    }
    // Each finalist at the final level; where the heuristics tied, the best of
    // them at the highest level too.
    struct Final {
        size_t finalist;
        std::future<std::string> stream;
    };
    std::vector<Final> finals;
    for (size_t i = 0; i < finalists.size(); ++i) {
        const Plan* plan = &plans[finalists[i].plan];
        const std::vector<uint8_t>* filters = &results[finalists[i].plan][finalists[i].trial].filters;
        for (int level : {kFinalLevel, kHighestLevel}) {
            if (level == kHighestLevel && (!any_more || i > 0)) continue;
            finals.push_back({i, pool::ThreadPool::shared().submit([plan, filters, level] {
                                  const std::string filtered = filtered_data(*plan, *filters);
                                  return zlib_compress(reinterpret_cast<const uint8_t*>(filtered.data()),
                                                       filtered.size(), level);
                              })});
        }
    }
    // Every job is waited for before anything is thrown out of here: they read the plans.
    std::vector<std::string> packed(finalists.size());
    std::exception_ptr failure;
    for (auto& f : finals) {
        try {
            std::string z = f.stream.get();
            std::string& kept = packed[f.finalist];
            if (kept.empty() || z.size() < kept.size()) kept = std::move(z);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);

    // The smallest of the final streams and of the finalists' own quick streams
    // (whole-image trials keep theirs): on some regular images the final level
    // parses worse than the quick one.
    size_t best = 0;
    std::string idat;
    uint64_t best_total = 0;
    for (size_t i = 0; i < finalists.size(); ++i) {
        const Candidate& c = finalists[i];
        TrialResult& trial = results[c.plan][c.trial];
        const uint64_t extra = c.cost - trial.size;
        std::string* stream = &packed[i];
        if (trial.stream && trial.stream->size() < stream->size()) stream = &*trial.stream;
        const uint64_t total = stream->size() + extra;
        if (i == 0 || total < best_total) {
            best = i;
            best_total = total;
            idat = std::move(*stream);
        }
    }
    const Plan& chosen = plans[finalists[best].plan];
    DV_DEBUG(kTarget, "Chose layout {}/{} with strategy {} of {} layouts and {} finalists ({} bytes of image data)",
             chosen.image.format.color_type, chosen.image.format.bit_depth,
             static_cast<int>(results[finalists[best].plan][finalists[best].trial].strategy), plans.size(),
             finalists.size(), idat.size());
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
        atomic_file::write_file_atomic(output_path, output);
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
