#include "thelib/trace/cluster.h"

#include "thelib/trace/jobs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>

namespace dalvern::thelib::trace::cluster {

namespace {

constexpr std::uint32_t kKeyCode = 1u << 24;

// Rows are labelled in strips of this many, on several threads; the strips are
// then joined in order. The strips do not depend on the number of threads.
constexpr std::uint32_t kStripRows = 64;

// Labels 4-connected groups, numbered in the order of their first pixel. A
// pixel joins the group on its left or above when its code equals that
// neighbour's or `joins(its code, the code of the group's first pixel)`; when
// it joins both, the two groups become one if their first pixels' codes join
// too. Across the first row of a strip, two groups become one when a pixel and
// the one above it would join so and the groups' first pixels' codes join.
// `code_of(p)` gives the code of pixel p; answers the labels and the group count.
template <typename CodeOf, typename Joins>
std::uint32_t label_groups(std::uint32_t width, std::uint32_t height, const CodeOf& code_of, Joins joins,
                           std::vector<std::uint32_t>& label) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    std::vector<std::uint32_t>& code = label;  // codes first, labels at the end
    code.resize(n);
    std::vector<std::uint32_t> parent(n);
    // Every link points to a smaller index, so roots are first pixels. A strip
    // only follows links inside itself.
    auto find = [&](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    auto label_strip = [&](std::uint32_t y0, std::uint32_t y1) {
        for (std::size_t p = static_cast<std::size_t>(y0) * width; p < static_cast<std::size_t>(y1) * width; ++p)
            code[p] = code_of(p);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * width;
            std::uint32_t left_root = 0;  // the root of the pixel on the left
            for (std::uint32_t x = 0; x < width; ++x) {
                const auto p = static_cast<std::uint32_t>(row + x);
                const std::uint32_t c = code[p];
                std::uint32_t root = p;
                if (x > 0 && (code[p - 1] == c || joins(c, code[left_root]))) root = left_root;
                if (y > y0) {
                    const std::uint32_t u = find(p - width);
                    if (u != root && (code[p - width] == c || joins(c, code[u]))) {
                        if (root == p) {
                            root = u;
                        } else if (joins(code[root], code[u])) {
                            parent[std::max(root, u)] = std::min(root, u);
                            root = std::min(root, u);
                        }
                    }
                }
                parent[p] = left_root = root;
            }
        }
    };
    const std::uint32_t strips = (height + kStripRows - 1) / kStripRows;
    jobs::run_jobs(strips, jobs::thread_count(n, strips), [&](std::size_t s, std::vector<std::uint8_t>&) {
        const auto y0 = static_cast<std::uint32_t>(s) * kStripRows;
        label_strip(y0, std::min(height, y0 + kStripRows));
    });
    for (std::uint32_t s = 1; s < strips; ++s) {
        const std::size_t row = static_cast<std::size_t>(s) * kStripRows * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto p = static_cast<std::uint32_t>(row + x);
            const std::uint32_t a = find(p), b = find(p - width);
            if (a != b && (code[p - width] == code[p] || joins(code[p], code[b])) && joins(code[a], code[b]))
                parent[std::max(a, b)] = std::min(a, b);
        }
    }
    std::uint32_t groups = 0;
    for (std::size_t p = 0; p < n; ++p) {
        parent[p] = parent[parent[p]];  // parents come first, so this reaches the root
        label[p] = parent[p] == p ? groups++ : label[parent[p]];
    }
    return groups;
}

// Channels up to two steps apart in their significant bits still join.
inline bool near_codes(std::uint32_t a, std::uint32_t b) {
    if ((a | b) & kKeyCode) return a == b;
    auto near = [&](int shift) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        return d >= -2 && d <= 2;
    };
    return near(16) && near(8) && near(0);
}

std::uint32_t pack(std::uint64_t r, std::uint64_t g, std::uint64_t b) {
    return static_cast<std::uint32_t>((r << 16) | (g << 8) | b);
}

int color_diff(std::uint32_t a, std::uint32_t b) {
    return std::abs(static_cast<int>((a >> 16) & 0xFF) - static_cast<int>((b >> 16) & 0xFF)) +
           std::abs(static_cast<int>((a >> 8) & 0xFF) - static_cast<int>((b >> 8) & 0xFF)) +
           std::abs(static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF));
}

}  // namespace

void ColorShapes::fill_mask(const Shape& shape, std::vector<std::uint8_t>& mask) const {
    const std::size_t w = shape.rect.width();
    const std::size_t stride = w + 2;
    mask.assign(stride * (static_cast<std::size_t>(shape.rect.height()) + 2), 0);
    for (std::uint32_t y = shape.rect.top; y < shape.rect.bottom; ++y) {
        const std::uint32_t* src = &order[static_cast<std::size_t>(y) * width + shape.rect.left];
        std::uint8_t* dst = &mask[(static_cast<std::size_t>(y - shape.rect.top) + 1) * stride + 1];
        std::size_t x = 0;
#if defined(__SSE2__)
        // Sixteen at a time: (number - first) < count, compared unsigned.
        const __m128i first = _mm_set1_epi32(static_cast<int>(shape.first));
        const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
        const __m128i limit = _mm_set1_epi32(static_cast<int>(shape.count ^ 0x80000000u));
        const __m128i one = _mm_set1_epi8(1);
        auto in = [&](const std::uint32_t* p) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            return _mm_cmplt_epi32(_mm_xor_si128(_mm_sub_epi32(v, first), flip), limit);
        };
        for (; x + 16 <= w; x += 16) {
            const __m128i lo = _mm_packs_epi32(in(src + x), in(src + x + 4));
            const __m128i hi = _mm_packs_epi32(in(src + x + 8), in(src + x + 12));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_and_si128(_mm_packs_epi16(lo, hi), one));
        }
#endif
        for (; x < w; ++x) dst[x] = src[x] - shape.first < shape.count;
    }
}

ColorShapes cluster_colors(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, bool keyed,
                           const ColorSettings& settings) {
    ColorShapes out;
    out.width = width;
    out.height = height;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    if (n == 0) return out;

    // 1. Groups of near colours; the key is a colour of its own.
    const int shift = 8 - std::clamp(settings.color_precision, 1, 8);
    auto code_of = [&](std::size_t p) {
        const std::uint8_t* px = &rgba[p * 4];
        return keyed && px[3] == 0
                   ? kKeyCode
                   : (static_cast<std::uint32_t>(px[0] >> shift) << 16) |
                         (static_cast<std::uint32_t>(px[1] >> shift) << 8) | static_cast<std::uint32_t>(px[2] >> shift);
    };
    std::vector<std::uint32_t>& label = out.order;
    const std::uint32_t groups = label_groups(
        width, height, code_of, [](std::uint32_t a, std::uint32_t b) { return near_codes(a, b); }, label);

    // Per cluster (a group and what has merged into it): the fields the merge
    // loop reads for every neighbour together, and the rest.
    struct Hot {
        std::uint32_t owner;  // the cluster it merged into, or itself
        std::uint32_t seen;   // stamp of the last neighbour scan that met it
        std::uint32_t mean;   // 0xRRGGBB of the visible pixels, plus the flags below
        std::uint32_t area;   // every pixel, shapes painted over it included
    };
    constexpr std::uint32_t kKeyFlag = 1u << 24, kDeadFlag = 1u << 25, kColorMask = 0xFFFFFFu;
    struct Cold {
        std::uint64_t sum[3];  // colour sums of the visible pixels
        std::uint32_t visible;
        std::uint32_t head, tail, chained;          // its groups: a chain along next_group
        std::uint32_t first_stretch, last_stretch;  // its neighbours: a chain of stretches of `links`
        Rect rect;
    };
    std::vector<Hot> hot(groups, Hot{0, 0, 0, 0});
    std::vector<Cold> cold(groups,
                           Cold{{0, 0, 0}, 0, 0, 0, 1, 0, 0, Rect{std::numeric_limits<std::uint32_t>::max(), 0, 0, 0}});

    // 2. Per group, row run by row run: size, colour sums, box, whether it is the key.
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * width;
        for (std::uint32_t x = 0; x < width;) {
            const std::uint32_t g = label[row + x];
            std::uint64_t r = 0, gr = 0, b = 0;
            std::uint32_t end = x;
            for (; end < width && label[row + end] == g; ++end) {
                const std::uint8_t* px = &rgba[(row + end) * 4];
                r += px[0];
                gr += px[1];
                b += px[2];
            }
            hot[g].area += end - x;
            Cold& cg = cold[g];
            cg.sum[0] += r;
            cg.sum[1] += gr;
            cg.sum[2] += b;
            Rect& box = cg.rect;
            if (box.left == std::numeric_limits<std::uint32_t>::max()) box.top = y;  // first run of the group
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, end);
            box.bottom = y + 1;
            if (keyed && rgba[(row + x) * 4 + 3] == 0) hot[g].mean = kKeyFlag;
            x = end;
        }
    }
    auto update_mean = [&](std::uint32_t c) {
        const Cold& cc = cold[c];
        const std::uint64_t v = cc.visible, half = v / 2;
        hot[c].mean =
            (hot[c].mean & ~kColorMask) | pack((cc.sum[0] + half) / v, (cc.sum[1] + half) / v, (cc.sum[2] + half) / v);
    };
    for (std::uint32_t g = 0; g < groups; ++g) {
        hot[g].owner = g;
        cold[g].visible = hot[g].area;
        cold[g].head = cold[g].tail = g;
        cold[g].first_stretch = cold[g].last_stretch = g;
        update_mean(g);
    }

    // 3. Neighbours, as chains of stretches of `links` (one stretch per group to
    // begin with). Key groups keep no list of their own: they never merge.
    struct Stretch {
        std::uint32_t begin, end, next;
    };
    std::vector<std::uint32_t> links;
    std::vector<Stretch> stretches(groups);
    {
        // The pairs of neighbouring groups, strip by strip (each pair of
        // neighbouring pixels once, runs along a row collapsed).
        const std::uint32_t strips = (height + kStripRows - 1) / kStripRows;
        std::vector<std::vector<std::uint64_t>> pairs(strips);
        jobs::run_jobs(
            strips, jobs::thread_count(n, strips), [&](std::size_t s, std::vector<std::uint8_t>&) {
                std::vector<std::uint64_t>& out = pairs[s];
                const auto y0 = static_cast<std::uint32_t>(s) * kStripRows;
                const std::uint32_t y1 = std::min(height, y0 + kStripRows);
                for (std::uint32_t y = y0; y < y1; ++y) {
                    const std::uint32_t* row = &label[static_cast<std::size_t>(y) * width];
                    for (std::uint32_t x = 0; x + 1 < width; ++x)
                        if (row[x] != row[x + 1])
                            out.push_back((static_cast<std::uint64_t>(row[x]) << 32) | row[x + 1]);
                    if (y + 1 == height) break;
                    const std::uint32_t* below = row + width;
                    std::uint64_t last = ~std::uint64_t{0};
                    for (std::uint32_t x = 0; x < width; ++x) {
                        if (row[x] == below[x]) continue;
                        const std::uint64_t pair = (static_cast<std::uint64_t>(row[x]) << 32) | below[x];
                        if (pair != last) out.push_back(last = pair);
                    }
                }
            });
        std::vector<std::uint32_t> fill(groups + 1, 0);
        for (const auto& strip : pairs) {
            for (std::uint64_t pair : strip) {
                ++fill[(pair >> 32) + 1];
                ++fill[(pair & 0xFFFFFFFFu) + 1];
            }
        }
        for (std::uint32_t g = 0; g < groups; ++g) {
            if (hot[g].mean & kKeyFlag) fill[g + 1] = 0;
            fill[g + 1] += fill[g];
            stretches[g] = Stretch{fill[g], fill[g + 1], kNoLabel};
        }
        links.resize(fill[groups]);
        for (const auto& strip : pairs) {
            for (std::uint64_t pair : strip) {
                const auto a = static_cast<std::uint32_t>(pair >> 32), b = static_cast<std::uint32_t>(pair);
                if (fill[a] < stretches[a].end) links[fill[a]++] = b;
                if (fill[b] < stretches[b].end) links[fill[b]++] = a;
            }
        }
    }

    // 4. Merge, smallest first. Merging appends the merged cluster's chain of
    // groups to the other's, so the groups of every shape stay consecutive
    // along the final chains.
    std::vector<std::uint32_t> next_group(groups, 0);
    auto find = [&](std::uint32_t x) {
        while (hot[x].owner != x) {
            hot[x].owner = hot[hot[x].owner].owner;
            x = hot[x].owner;
        }
        return x;
    };
    std::vector<Shape> made;  // in the order they are made: a shape before the ones under it
    auto make_shape = [&](std::uint32_t c) {
        const std::uint32_t m = hot[c].mean;
        made.push_back(Shape{
            cold[c].head, cold[c].chained, cold[c].rect,
            Rgb{static_cast<std::uint8_t>(m >> 16), static_cast<std::uint8_t>(m >> 8), static_cast<std::uint8_t>(m)},
            hot[c].area});
    };

    std::vector<std::uint64_t> heap;
    heap.reserve(groups);
    for (std::uint32_t g = 0; g < groups; ++g)
        if (!(hot[g].mean & kKeyFlag)) heap.push_back((static_cast<std::uint64_t>(hot[g].area) << 32) | g);
    std::make_heap(heap.begin(), heap.end(), std::greater<>());
    std::uint32_t stamp = 0;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        const std::uint64_t top = heap.back();
        heap.pop_back();
        const auto c = static_cast<std::uint32_t>(top & 0xFFFFFFFFu);
        if ((hot[c].mean & kDeadFlag) || hot[c].area != static_cast<std::uint32_t>(top >> 32)) continue;

        // Current neighbours, each once; pick the closest colour that is not
        // the key. They become the cluster's one stretch.
        ++stamp;
        hot[c].seen = stamp;
        const std::uint32_t own = hot[c].mean;
        const auto fresh_begin = static_cast<std::uint32_t>(links.size());
        std::uint32_t best = c;
        int best_diff = std::numeric_limits<int>::max();
        for (std::uint32_t s = cold[c].first_stretch; s != kNoLabel; s = stretches[s].next) {
            for (std::uint32_t i = stretches[s].begin; i < stretches[s].end; ++i) {
                const std::uint32_t r = find(links[i]);
                Hot& hr = hot[r];
                if (hr.seen == stamp) continue;
                hr.seen = stamp;
                links.push_back(r);
                if (hr.mean & kKeyFlag) continue;
                const int d = color_diff(own, hr.mean);
                if (d < best_diff ||
                    (d == best_diff && (hr.area > hot[best].area || (hr.area == hot[best].area && r < best)))) {
                    best = r;
                    best_diff = d;
                }
            }
        }
        const auto fresh = static_cast<std::uint32_t>(stretches.size());
        stretches.push_back(Stretch{fresh_begin, static_cast<std::uint32_t>(links.size()), kNoLabel});
        cold[c].first_stretch = cold[c].last_stretch = fresh;
        hot[c].mean |= kDeadFlag;

        if (best == c) {
            // Nothing left to merge into: the bottom of a stack.
            if (!keyed || hot[c].area >= settings.min_area) make_shape(c);
            continue;
        }
        Cold& into = cold[best];
        const Cold& from = cold[c];
        if (hot[c].area >= settings.min_area && best_diff > settings.layer_difference) {
            make_shape(c);
        } else {
            for (int k = 0; k < 3; ++k) into.sum[k] += from.sum[k];
            into.visible += from.visible;
            update_mean(best);
        }
        hot[best].area += hot[c].area;
        into.rect = Rect{std::min(into.rect.left, from.rect.left), std::min(into.rect.top, from.rect.top),
                         std::max(into.rect.right, from.rect.right), std::max(into.rect.bottom, from.rect.bottom)};
        next_group[into.tail] = from.head;
        into.tail = from.tail;
        into.chained += from.chained;
        stretches[into.last_stretch].next = from.first_stretch;
        into.last_stretch = from.last_stretch;
        hot[c].owner = best;
        heap.push_back((static_cast<std::uint64_t>(hot[best].area) << 32) | best);
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }

    // 5. Number the groups along the final chains (each ends at a cluster that
    // owns itself); each pixel gets its group's number.
    std::vector<std::uint32_t> number(groups);
    {
        std::uint32_t next = 0;
        for (std::uint32_t g = 0; g < groups; ++g) {
            if (hot[g].owner != g) continue;
            std::uint32_t at = cold[g].head;
            for (std::uint32_t k = 0; k < cold[g].chained; ++k, at = next_group[at]) number[at] = next++;
        }
    }
    for (std::uint32_t& l : label) l = number[l];
    out.shapes.reserve(made.size());
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        out.shapes.push_back(*it);
        out.shapes.back().first = number[it->first];
    }
    return out;
}

BinaryGroups label_binary(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    BinaryGroups out;
    out.width = width;
    out.height = height;
    const std::size_t stride = static_cast<std::size_t>(width) + 2;
    const std::size_t size = stride * (static_cast<std::size_t>(height) + 2);
    std::vector<std::uint32_t> parent(size, kNoLabel);
    auto find = [&](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* px = &rgba[static_cast<std::size_t>(y) * width * 4];
        const std::size_t row = (static_cast<std::size_t>(y) + 1) * stride + 1;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (px[x * 4] >= 128) continue;
            const auto p = static_cast<std::uint32_t>(row + x);
            parent[p] = parent[p - 1] != kNoLabel ? find(p - 1) : p;
            if (parent[p - stride] != kNoLabel) {
                const std::uint32_t a = find(p), b = find(static_cast<std::uint32_t>(p - stride));
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
        }
    }
    out.label.assign(size, kNoLabel);
    std::uint32_t groups = 0;
    for (std::size_t p = 0; p < size; ++p) {
        if (parent[p] == kNoLabel) continue;
        parent[p] = parent[parent[p]];  // parents come first, so this reaches the root
        const std::uint32_t g = parent[p] == p ? groups++ : out.label[parent[p]];
        out.label[p] = g;
        if (g == out.area.size()) out.area.push_back(0);
        ++out.area[g];
    }
    return out;
}

}  // namespace dalvern::thelib::trace::cluster
