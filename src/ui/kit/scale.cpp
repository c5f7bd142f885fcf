#include "ui/kit/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#define QM_SCALE_AVX2 1
#include <immintrin.h>
#endif

namespace qm::ui {

namespace {

constexpr int kColOne = 1 << 14;  // a column weight of 1
constexpr int kRowOne = 256;      // a row weight of 1
// A blended row keeps 7 fraction bits; across, 14 more: 21 in all.
constexpr int kShift = 21;
constexpr int kRound = 1 << (kShift - 1);

// Output pixel i of m samples the source (n pixels) at its centre: between source pixel i0 and
// the next, `w` of `one` towards the next; the edges clamp.
void taps(int i, int n, int m, int one, int32_t* i0, int16_t* w) {
  const double u = (double(i) + 0.5) * double(n) / double(m) - 0.5;
  int at = int(std::floor(u));
  double f = u - double(at);
  if (at < 0) {
    at = 0;
    f = 0;
  }
  if (at >= n - 1) {
    at = n - 1;
    f = 0;
  }
  int weight = int(std::lround(f * one));
  if (weight >= one) {
    at++;
    weight = 0;
  }
  *i0 = at;
  *w = int16_t(weight);
}

Rect clip(Rect r, Point to) {
  r.min.x = std::clamp(r.min.x, 0, to.x);
  r.min.y = std::clamp(r.min.y, 0, to.y);
  r.max.x = std::clamp(r.max.x, r.min.x, to.x);
  r.max.y = std::clamp(r.max.y, r.min.y, to.y);
  return r;
}

// Two source rows blended into 16-bit channels: (a·(256−w) + b·w + 1) / 2.
void blendPlain(const uint8_t* a, const uint8_t* b, int wy, size_t bytes, uint16_t* out) {
  const int wa = kRowOne - wy;
  for (size_t i = 0; i < bytes; i++) out[i] = uint16_t((a[i] * wa + b[i] * wy + 1) >> 1);
}

// One output pixel across: its two blended source pixels weighed, in the order asked for.
inline void pixelPlain(const uint16_t* v, int w, bool bgrx, uint8_t* out) {
  const int wa = kColOne - w;
  uint8_t c[4];
  for (int k = 0; k < 4; k++) c[k] = uint8_t((int(v[k]) * wa + int(v[k + 4]) * w + kRound) >> kShift);
  if (bgrx) {
    out[0] = c[2];
    out[1] = c[1];
    out[2] = c[0];
    out[3] = 0xFF;
  } else {
    std::memcpy(out, c, 4);
  }
}

#if defined(__SSE2__)
void blendVector(const uint8_t* a, const uint8_t* b, int wy, size_t bytes, uint16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  if (wy == 0) {
    // One row: its channels with the 7 fraction bits, as the blend would give.
    for (; i + 16 <= bytes; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_slli_epi16(_mm_unpacklo_epi8(x, zero), 7));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_slli_epi16(_mm_unpackhi_epi8(x, zero), 7));
    }
  } else {
    const __m128i wa = _mm_set1_epi16(int16_t(kRowOne - wy)), wb = _mm_set1_epi16(int16_t(wy));
    const __m128i one = _mm_set1_epi16(1);
    // Products and sums stay below 65536, so the 16-bit lanes hold them as unsigned values.
    auto blend = [&](__m128i x, __m128i y) {
      return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(x, wa), _mm_mullo_epi16(y, wb)), one), 1);
    };
    for (; i + 16 <= bytes; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), blend(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8),
                       blend(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero)));
    }
  }
  blendPlain(a + i, b + i, wy, bytes - i, out + i);
}

// Four output pixels across; `at` are their left source pixels' offsets in `v` (channels).
inline __m128i fourVector(const uint16_t* v, const int32_t* at, const int16_t* pairs, bool bgrx) {
  const __m128i round = _mm_set1_epi32(kRound);
  auto one = [&](int k) {
    const __m128i both = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at[k]));
    // Left and right pixel's channels side by side, then each pair weighed and summed.
    const __m128i pairsLR = _mm_unpacklo_epi16(both, _mm_srli_si128(both, 8));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 8 * k));
    return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairsLR, w), round), kShift);
  };
  __m128i lo = _mm_packs_epi32(one(0), one(1));
  __m128i hi = _mm_packs_epi32(one(2), one(3));
  if (bgrx) {
    lo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
    hi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(hi, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
    return _mm_or_si128(_mm_packus_epi16(lo, hi), _mm_set1_epi32(int32_t(0xFF000000u)));
  }
  return _mm_packus_epi16(lo, hi);
}
#endif

// One output row across, `n` pixels: `at` are their left source pixels' offsets in the blended
// row `v`, `w` their right pixels' weights, `pairs` the same as the vector code takes them.
void acrossPlain(const uint16_t* v, const int32_t* at, const int16_t* w, const int16_t*, int n, bool bgrx,
                 uint8_t* o) {
  for (int i = 0; i < n; i++, o += 4) pixelPlain(v + at[i], w[i], bgrx, o);
}

#if defined(__SSE2__)
void acrossSse2(const uint16_t* v, const int32_t* at, const int16_t* w, const int16_t* pairs, int n, bool bgrx,
                uint8_t* o) {
  int i = 0;
  for (; i + 4 <= n; i += 4, o += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), fourVector(v, at + i, pairs + 8 * i, bgrx));
  }
  acrossPlain(v, at + i, w + i, nullptr, n - i, bgrx, o);
}
#endif

#if defined(QM_SCALE_AVX2)
// The same steps as the 128-bit code, twice as wide; chosen at run time where the processor has
// the instructions.
__attribute__((target("avx2"))) void blendAvx2(const uint8_t* a, const uint8_t* b, int wy, size_t bytes,
                                               uint16_t* out) {
  size_t i = 0;
  if (wy == 0) {
    for (; i + 16 <= bytes; i += 16) {
      const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_slli_epi16(x, 7));
    }
  } else {
    const __m256i wa = _mm256_set1_epi16(int16_t(kRowOne - wy)), wb = _mm256_set1_epi16(int16_t(wy));
    const __m256i one = _mm256_set1_epi16(1);
    for (; i + 16 <= bytes; i += 16) {
      const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
      const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
      const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, wa), _mm256_mullo_epi16(y, wb)), one);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_srli_epi16(sum, 1));
    }
  }
  blendPlain(a + i, b + i, wy, bytes - i, out + i);
}

// Output pixels k and k+1, one in each half: left and right channels side by side, weighed,
// summed.
__attribute__((target("avx2"), always_inline)) inline __m256i twoAvx2(const uint16_t* v, const int32_t* at,
                                                                     const int16_t* pairs, int k) {
  const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at[k]));
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at[k + 1]));
  const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(p), q, 1);
  const __m256i lr = _mm256_unpacklo_epi16(both, _mm256_srli_si256(both, 8));
  const __m256i wt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 8 * k));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(lr, wt), _mm256_set1_epi32(kRound)), kShift);
}

__attribute__((target("avx2"))) void acrossAvx2(const uint16_t* v, const int32_t* at, const int16_t* w,
                                                const int16_t* pairs, int n, bool bgrx, uint8_t* o) {
  // Packing works within halves: pixels 0 2 4 6 | 1 3 5 7, put in order after.
  const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                        10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i opaque = _mm256_set1_epi32(int32_t(0xFF000000u));
  int i = 0;
  for (; i + 8 <= n; i += 8, o += 32) {
    const __m256i lo = _mm256_packs_epi32(twoAvx2(v, at, pairs, i), twoAvx2(v, at, pairs, i + 2));
    const __m256i hi = _mm256_packs_epi32(twoAvx2(v, at, pairs, i + 4), twoAvx2(v, at, pairs, i + 6));
    __m256i px = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), inOrder);
    if (bgrx) px = _mm256_or_si256(_mm256_shuffle_epi8(px, swap), opaque);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), px);
  }
  acrossPlain(v, at + i, w + i, nullptr, n - i, bgrx, o);
}
#endif

}  // namespace

bool LinearScaler::Has(Path path) {
  switch (path) {
    case Path::Plain:
      return true;
    case Path::SSE2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case Path::AVX2:
#if defined(QM_SCALE_AVX2)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

LinearScaler::Path LinearScaler::Best() {
  static const Path best = Has(Path::AVX2) ? Path::AVX2 : Has(Path::SSE2) ? Path::SSE2 : Path::Plain;
  return best;
}

void LinearScaler::prepare(Point from, Point to) {
  if (from == from_ && to == to_) return;
  from_ = from;
  to_ = to;
  col_.resize(size_t(to.x));
  colW_.resize(size_t(to.x));
  colPairs_.resize(size_t(to.x) * 8);
  for (int x = 0; x < to.x; x++) {
    taps(x, from.x, to.x, kColOne, &col_[size_t(x)], &colW_[size_t(x)]);
    for (int k = 0; k < 4; k++) {
      colPairs_[size_t(x) * 8 + size_t(2 * k)] = int16_t(kColOne - colW_[size_t(x)]);
      colPairs_[size_t(x) * 8 + size_t(2 * k + 1)] = colW_[size_t(x)];
    }
  }
  row_.resize(size_t(to.y));
  rowW_.resize(size_t(to.y));
  for (int y = 0; y < to.y; y++) taps(y, from.y, to.y, kRowOne, &row_[size_t(y)], &rowW_[size_t(y)]);
}

void LinearScaler::ScaleWith(Path path, const uint8_t* src, size_t stride, Point from, Point to, Rect part,
                            uint8_t* out, size_t outStride, Order order) {
  if (!Has(path)) path = Path::Plain;
  part = clip(part, to);
  if (part.W() <= 0 || part.H() <= 0 || from.x <= 0 || from.y <= 0) return;
  prepare(from, to);
  const bool bgrx = order == Order::BGRX;
  auto blend = blendPlain;
  auto across = acrossPlain;
#if defined(__SSE2__)
  if (path == Path::SSE2) {
    blend = blendVector;
    across = acrossSse2;
  }
#endif
#if defined(QM_SCALE_AVX2)
  if (path == Path::AVX2) {
    blend = blendAvx2;
    across = acrossAvx2;
  }
#endif
  // The source columns the part reaches: the last one's right neighbour may lie past the edge
  // (with no weight); it repeats the edge so that every pixel reads two.
  const int c0 = col_[size_t(part.min.x)];
  const int c1 = col_[size_t(part.max.x - 1)] + 1;
  const int real = std::min(c1, from.x - 1) - c0 + 1;
  line_.resize(size_t(c1 - c0 + 1) * 4 + 8);
  uint16_t* v = line_.data();
  // The columns' offsets into the blended row.
  std::vector<int32_t> at(size_t(part.W()));
  for (int x = part.min.x; x < part.max.x; x++) at[size_t(x - part.min.x)] = (col_[size_t(x)] - c0) * 4;
  const int16_t* w = &colW_[size_t(part.min.x)];
  const int16_t* pairs = &colPairs_[size_t(part.min.x) * 8];
  for (int y = part.min.y; y < part.max.y; y++) {
    const int r = row_[size_t(y)];
    const uint8_t* a = src + size_t(r) * stride + size_t(c0) * 4;
    const uint8_t* b = src + size_t(std::min(r + 1, from.y - 1)) * stride + size_t(c0) * 4;
    blend(a, b, rowW_[size_t(y)], size_t(real) * 4, v);
    if (c1 - c0 + 1 > real) std::memcpy(v + size_t(real) * 4, v + size_t(real - 1) * 4, 8);
    across(v, at.data(), w, pairs, part.W(), bgrx, out + size_t(y - part.min.y) * outStride);
  }
}

void LinearScaler::Scale(const uint8_t* src, size_t stride, Point from, Point to, Rect part, uint8_t* out,
                         size_t outStride, Order order) {
  ScaleWith(Best(), src, stride, from, to, part, out, outStride, order);
}

}  // namespace qm::ui
