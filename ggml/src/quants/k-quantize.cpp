// K-format quantizers q2_K .. q6_K and the sub-block scale searches behind
// them. Files written by the model quantizer carry these bytes, so every
// search constant, summation order and tie-break here is part of the format's
// contract: change one and previously quantized models no longer round-trip
// to the same bytes. All working state lives on the stack.

#include "quants-impl.h"

#include <math.h>
#include <string.h>

static inline int quants_clamp(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// ---------------------------------------------------------------------------
// Scale searches

// Codes c[i] in 0..nmax, a scale and a minimum with x[i] ~ scale*c[i] + min,
// minimising the weighted error. The minimum is returned as the positive
// number -min (the value range starts at -*the_min).
static float search_scale_min(int n, int nmax, const float * x, const float * w, uint8_t * L, float * the_min,
                              uint8_t * Laux, float rmin, float rdelta, int ntrials, bool use_mad) {
    // Starting the extremes and sums from element 0 requires n to be at least 1. The sums over
    // weights alone do not depend on the codes, so they are taken once here and reused by each
    // trial below.
    float min   = x[0];
    float max   = x[0];
    float sum_w = w[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        const float wi = w[i];
        sum_w += wi;
        sum_x += wi * x[i];
    }
    // The minimum may not rise above zero, which keeps the returned -min non-negative so that
    // callers can store it as an unsigned code. Values between 2 and 5 are therefore coded over
    // the range 0..5.
    if (min > 0) {
        min = 0;
    }
    // After the cap above, this holds when the values are all equal and not positive. Sixteen
    // values of -3 give codes 0, scale 0 and *the_min = 3, which reproduces them exactly, and the
    // division by max - min below is avoided. Equal positive values do not land here, since min
    // was pulled down to 0.
    if (max == min) {
        for (int i = 0; i < n; ++i) L[i] = 0;
        *the_min = -min;
        return 0.f;
    }

    // The plain scale maps min to code 0 and max to nmax. With nmax = 3 and values in -1..2,
    // iscale is 1, and x = 0.4 becomes 1.4 and rounds to code 1.
    float iscale = nmax / (max - min);
    float scale  = 1 / iscale;
    // The error of the plain scale is the baseline that a trial has to beat; if none does, the
    // codes, scale and min from this loop are returned.
    float best   = 0;
    for (int i = 0; i < n; ++i) {
        const int l = quants_clamp(round_to_int(iscale * (x[i] - min)), 0, nmax);
        L[i] = (uint8_t) l;
        const float diff = scale * l + min - x[i];
        const float err  = use_mad ? fabsf(diff) : diff * diff;
        best += w[i] * err;
    }

    for (int t = 0; t < ntrials; ++t) {
        // Each trial stretches the grid slightly by replacing nmax with a nearby numerator. With
        // nmax = 3, rmin = -0.5, rdelta = 0.1 and 16 trials it runs from 2.5 to 4.0. The min used
        // here is the one left by the last winning trial, not the original one, so trials depend
        // on those before them and cannot be reordered or run independently.
        iscale = (rmin + rdelta * t + nmax) / (max - min);
        float sum_l = 0, sum_l2 = 0, sum_xl = 0;
        for (int i = 0; i < n; ++i) {
            const int l = quants_clamp(round_to_int(iscale * (x[i] - min)), 0, nmax);
            Laux[i] = (uint8_t) l;
            const float p = l * w[i];
            sum_l  += p;
            sum_l2 += l * p;
            sum_xl += p * x[i];
        }
        // D is the determinant of the weighted least-squares equations for scale and min with the
        // codes held fixed. It vanishes when all the weighted codes are the same, where no unique
        // line exists; the negated comparison also rejects NaN.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (!(D > 0)) {
            continue;
        }
        float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
        float this_min   = (sum_l2 * sum_x - sum_l * sum_xl) / D;
        // If the free fit wants a positive min, min is pinned to 0 and the scale is solved again
        // for that case, because the scale fitted jointly with the discarded min would no longer
        // be the best one.
        if (this_min > 0) {
            this_min   = 0;
            this_scale = sum_xl / sum_l2;
        }
        float cur = 0;
        for (int i = 0; i < n; ++i) {
            // The fit above is a least-squares one in either mode; use_mad only changes how
            // candidates are compared, by absolute instead of squared deviation.
            const float diff = this_scale * Laux[i] + this_min - x[i];
            const float err  = use_mad ? fabsf(diff) : diff * diff;
            cur += w[i] * err;
        }
        // The strict comparison leaves a tie with the earlier candidate, and a NaN error can never
        // win.
        if (cur < best) {
            for (int i = 0; i < n; ++i) L[i] = Laux[i];
            best  = cur;
            scale = this_scale;
            min   = this_min;
        }
    }
    *the_min = -min;
    return scale;
}

// The same search for eight sub-blocks at once, sub-block j (at x + j*stride,
// weights at w + j*stride) in lane j. Every lane performs the scalar sequence
// of operations above in the same order, so codes, scales and minimums equal
// search_scale_min's bit for bit; only the independent sub-blocks overlap.
static void search_scale_min_x8(int n, int nmax, const float * x, const float * w, int stride, uint8_t * L,
                                float * scales, float * mins, float rmin, float rdelta, int ntrials, bool use_mad) {
    // The arrays are a transpose of the input: X[i] holds element i of all eight sub-blocks, so
    // one pass over i advances eight searches together. Their size limits n to 32.
    __m256  X[32], W[32], Lf[32];
    __m256i Lc[32];
    for (int i = 0; i < n; ++i) {
        alignas(32) float tx[8], tw[8];
        for (int j = 0; j < 8; ++j) {
            tx[j] = x[j * stride + i];
            tw[j] = w[j * stride + i];
        }
        X[i] = _mm256_load_ps(tx);
        W[i] = _mm256_load_ps(tw);
    }

    const __m256  zero  = _mm256_setzero_ps();
    const __m256  sign  = _mm256_set1_ps(-0.0f);
    // Adding 1.5 * 2^23 pushes a small float into the range where adjacent floats are 1 apart, so
    // the addition itself rounds to an integer, ties to even, and leaves it in the low mantissa
    // bits. For 2.3 the masked mantissa is 0x400002, and subtracting 0x400000 leaves 2; for -3 it
    // is 0x3ffffd, which leaves -3.
    const __m256  magic = _mm256_set1_ps(12582912.0f);
    const __m256i mant  = _mm256_set1_epi32(0x007fffff);
    const __m256i bias  = _mm256_set1_epi32(0x00400000);
    const __m256i cmax  = _mm256_set1_epi32(nmax);
    const __m256i czero = _mm256_setzero_si256();

    __m256 vmin  = X[0];
    __m256 vmax  = X[0];
    __m256 sum_w = W[0];
    __m256 sum_x = _mm256_mul_ps(sum_w, X[0]);
    for (int i = 1; i < n; ++i) {
        // Compare and blend stand in for the scalar if: on a tie the old value stays, and the
        // ordered comparison is false for NaN, just as the scalar < and > are.
        vmin  = _mm256_blendv_ps(vmin, X[i], _mm256_cmp_ps(X[i], vmin, _CMP_LT_OQ));
        vmax  = _mm256_blendv_ps(vmax, X[i], _mm256_cmp_ps(X[i], vmax, _CMP_GT_OQ));
        sum_w = _mm256_add_ps(sum_w, W[i]);
        sum_x = _mm256_add_ps(sum_x, _mm256_mul_ps(W[i], X[i]));
    }
    vmin = _mm256_blendv_ps(vmin, zero, _mm256_cmp_ps(vmin, zero, _CMP_GT_OQ));
    // Lanes cannot return early as the scalar search does. A flat lane goes on through the
    // arithmetic below, divides by zero and may hold infinities or NaN, so this mask must keep it
    // from winning a trial and must override its scale and codes at the end. Its vmin never
    // changes and is already the right result.
    const __m256 flat = _mm256_cmp_ps(vmax, vmin, _CMP_EQ_OQ);

    // codes = clamp(round_to_int(iscale * (x - min)), 0, nmax), lane by lane
    auto codes = [&](__m256 iscale, int i) {
        // vmin is captured by reference, so once a trial wins, the codes of the following trials
        // are measured from that lane's new minimum, as in the scalar loop.
        const __m256  v    = _mm256_mul_ps(iscale, _mm256_sub_ps(X[i], vmin));
        const __m256i bits = _mm256_castps_si256(_mm256_add_ps(v, magic));
        const __m256i l    = _mm256_sub_epi32(_mm256_and_si256(bits, mant), bias);
        return _mm256_min_epi32(_mm256_max_epi32(l, czero), cmax);
    };
    auto error = [&](__m256 sc, __m256 mn, __m256 lf, int i) {
        // Multiply and add stay separate and in the scalar order. A fused multiply-add would round
        // once instead of twice and could change an error enough to flip a comparison.
        const __m256 diff = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(sc, lf), mn), X[i]);
        const __m256 e    = use_mad ? _mm256_andnot_ps(sign, diff) : _mm256_mul_ps(diff, diff);
        return _mm256_mul_ps(W[i], e);
    };

    __m256 iscale = _mm256_div_ps(_mm256_set1_ps((float) nmax), _mm256_sub_ps(vmax, vmin));
    __m256 scale  = _mm256_div_ps(_mm256_set1_ps(1.0f), iscale);
    __m256 best   = zero;
    for (int i = 0; i < n; ++i) {
        Lc[i] = codes(iscale, i);
        best  = _mm256_add_ps(best, error(scale, vmin, _mm256_cvtepi32_ps(Lc[i]), i));
    }

    for (int t = 0; t < ntrials; ++t) {
        // The numerator is computed as a scalar float and then broadcast, so that all lanes use
        // the same rounded value as the plain search.
        iscale = _mm256_div_ps(_mm256_set1_ps(rmin + rdelta * t + nmax), _mm256_sub_ps(vmax, vmin));
        __m256i Laux[32];
        __m256 sum_l = zero, sum_l2 = zero, sum_xl = zero;
        for (int i = 0; i < n; ++i) {
            Laux[i] = codes(iscale, i);
            Lf[i]   = _mm256_cvtepi32_ps(Laux[i]);
            const __m256 p = _mm256_mul_ps(Lf[i], W[i]);
            sum_l  = _mm256_add_ps(sum_l, p);
            sum_l2 = _mm256_add_ps(sum_l2, _mm256_mul_ps(Lf[i], p));
            sum_xl = _mm256_add_ps(sum_xl, _mm256_mul_ps(p, X[i]));
        }
        const __m256 D = _mm256_sub_ps(_mm256_mul_ps(sum_w, sum_l2), _mm256_mul_ps(sum_l, sum_l));
        const __m256 valid = _mm256_andnot_ps(flat, _mm256_cmp_ps(D, zero, _CMP_GT_OQ));
        // The trial is skipped only if no lane can use it. Otherwise the invalid lanes are
        // computed along with the others, and their results, possibly from a division by zero, are
        // discarded through the win mask.
        if (_mm256_movemask_ps(valid) == 0) {
            continue;
        }
        __m256 this_scale = _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(sum_w, sum_xl), _mm256_mul_ps(sum_x, sum_l)), D);
        __m256 this_min   = _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(sum_l2, sum_x), _mm256_mul_ps(sum_l, sum_xl)), D);
        const __m256 pos  = _mm256_cmp_ps(this_min, zero, _CMP_GT_OQ);
        this_min   = _mm256_blendv_ps(this_min, zero, pos);
        this_scale = _mm256_blendv_ps(this_scale, _mm256_div_ps(sum_xl, sum_l2), pos);

        __m256 cur = zero;
        for (int i = 0; i < n; ++i) {
            cur = _mm256_add_ps(cur, error(this_scale, this_min, Lf[i], i));
        }
        // A lane takes the trial only if its fit was valid and its error strictly smaller; this
        // one mask then selects codes, error, scale and minimum, which have to move together to
        // stay consistent.
        const __m256 win = _mm256_and_ps(valid, _mm256_cmp_ps(cur, best, _CMP_LT_OQ));
        const __m256i winm = _mm256_castps_si256(win);
        for (int i = 0; i < n; ++i) {
            // The byte-wise blend is fine for 32-bit codes because a comparison sets all bits of a
            // lane or none, so the four bytes of a code come from the same source.
            Lc[i] = _mm256_blendv_epi8(Lc[i], Laux[i], winm);
        }
        best  = _mm256_blendv_ps(best, cur, win);
        scale = _mm256_blendv_ps(scale, this_scale, win);
        vmin  = _mm256_blendv_ps(vmin, this_min, win);
    }

    scale = _mm256_blendv_ps(scale, zero, flat);
    alignas(32) float out_scale[8], out_min[8];
    _mm256_store_ps(out_scale, scale);
    // Flipping the sign bit is the exact counterpart of the scalar negation, including for zero,
    // where both give -0.
    _mm256_store_ps(out_min, _mm256_xor_ps(vmin, sign));
    const int flat_mask = _mm256_movemask_ps(flat);
    for (int j = 0; j < 8; ++j) {
        scales[j] = out_scale[j];
        mins[j]   = out_min[j];
    }
    for (int i = 0; i < n; ++i) {
        alignas(32) int32_t l[8];
        _mm256_store_si256((__m256i *) l, Lc[i]);
        for (int j = 0; j < 8; ++j) {
            L[j * stride + i] = (flat_mask >> j) & 1 ? 0 : (uint8_t) l[j];
        }
    }
}

// The first value of strictly largest magnitude, sign included.
static inline float quants_signed_amax(int n, const float * x, float * amax_out) {
    // For {1, -2, 2} the result is -2, as the later 2 is not strictly larger. All zeros leave both
    // results at 0, which callers test before dividing by the returned value.
    float amax = 0, max = 0;
    for (int i = 0; i < n; ++i) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            max  = x[i];
        }
    }
    *amax_out = amax;
    return max;
}

// 16 values, symmetric codes -4..3 stored as 0..7, refined by coordinate
// descent on the weighted least-squares objective.
static float search_scale_refine(const float * x, uint8_t * L) {
    const int n = 16, nmax = 4;
    float amax;
    const float max = quants_signed_amax(n, x, &amax);
    if (amax == 0) {
        for (int i = 0; i < n; ++i) L[i] = 0;
        return 0.f;
    }
    int l_[16];
    // Codes reach one step further on the negative side, so the value of largest magnitude is sent
    // to -4 whatever its sign. With a peak of 2, iscale is -2: 2 becomes -4, while -2 would become
    // 4 and is clamped to 3. A positive peak thus yields a negative scale, and callers must keep
    // its sign.
    const float iscale = -nmax / max;
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; ++i) {
        const int l = quants_clamp(round_to_int(iscale * x[i]), -nmax, nmax - 1);
        l_[i] = l;
        // Each value is weighted by its own square. For fixed codes the best scale is sumlx /
        // suml2, and the weighted error is smallest where sumlx^2 / suml2 is largest, so these two
        // sums are all the refinement needs to judge a change.
        const float w = x[i] * x[i];
        sumlx += (x[i] * w) * l;
        suml2 += (w * l) * l;
    }
    // Each step takes one value's contribution out of the sums, picks a new code for it against
    // the remaining ones, and keeps the code only if the objective grows. Accepted changes update
    // the sums at once, so later values in the same pass see them and the visiting order affects
    // the result. It ends after a pass without changes, or after five passes.
    for (int pass = 0; pass < 5; ++pass) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w  = x[i] * x[i];
            const float xw = x[i] * w;
            float slx = sumlx - xw * l_[i];
            // slx is the divisor in the new code below, so a value is passed over when the sum
            // without it is not positive.
            if (!(slx > 0)) {
                continue;
            }
            float sl2 = suml2 - (w * l_[i]) * l_[i];
            // Without value i the best scale of the others is slx / sl2, so x[i] divided by that
            // scale, rounded and clamped, is the candidate code.
            const int new_l = quants_clamp(round_to_int((x[i] * sl2) / slx), -nmax, nmax - 1);
            if (new_l == l_[i]) {
                continue;
            }
            slx += xw * new_l;
            sl2 += (w * new_l) * new_l;
            if (!(sl2 > 0)) {
                continue;
            }
            // This compares slx^2 / sl2 with sumlx^2 / suml2 by cross-multiplication. Demanding a
            // strict gain keeps codes from swapping back and forth between equally good choices.
            if ((slx * slx) * suml2 > (sumlx * sumlx) * sl2) {
                l_[i] = new_l;
                sumlx = slx;
                suml2 = sl2;
                ++n_changed;
            }
        }
        if (!n_changed) {
            break;
        }
    }
    for (int i = 0; i < n; ++i) L[i] = (uint8_t) (l_[i] + nmax);
    return sumlx / suml2;
}

// 16 values, symmetric codes -32..31 stored as 0..63; eighteen trial scales
// around the plain one, the best by the least-squares criterion.
static float search_scale_trials(const float * x, uint8_t * L) {
    const int n = 16, nmax = 32;
    float amax;
    const float max = quants_signed_amax(n, x, &amax);
    if (amax < 1e-30f) {
        for (int i = 0; i < n; ++i) L[i] = 0;
        return 0.f;
    }
    // As in the search above, the peak goes to the most negative code: with a peak of 1.6, iscale
    // is -20, 1.6 becomes -32, and -1.6 would become 32 and is clamped to 31. The scale carries
    // the opposite sign of iscale.
    float iscale = -nmax / max;
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; ++i) {
        const int l = quants_clamp(round_to_int(iscale * x[i]), -nmax, nmax - 1);
        L[i] = (uint8_t) (l + nmax);
        const float w = x[i] * x[i];
        sumlx += (x[i] * w) * l;
        suml2 += (w * l) * l;
    }
    float scale = sumlx / suml2;
    // best holds sumlx^2 / suml2, the quantity to be maximised, written as a product with the
    // scale already at hand.
    float best  = sumlx * scale;
    // The numerators run from 31.1 to 32.9 in steps of 0.1. Step 0 is the plain scale evaluated
    // above and is skipped.
    for (int t = -9; t <= 9; ++t) {
        if (t == 0) {
            continue;
        }
        iscale = -(0.1f * t + nmax) / max;
        int trial[16];
        sumlx = suml2 = 0;
        for (int i = 0; i < n; ++i) {
            const int l = quants_clamp(round_to_int(iscale * x[i]), -nmax, nmax - 1);
            trial[i] = l;
            const float w = x[i] * x[i];
            sumlx += (x[i] * w) * l;
            suml2 += (w * l) * l;
        }
        // Multiplying by suml2 avoids a division and is valid only because suml2 is checked to be
        // positive first. Equal trials keep the earlier result.
        if (suml2 > 0 && sumlx * sumlx > suml2 * best) {
            for (int i = 0; i < n; ++i) L[i] = (uint8_t) (trial[i] + nmax);
            scale = sumlx / suml2;
            best  = sumlx * scale;
        }
    }
    return scale;
}

// search_scale_trials for eight consecutive sub-blocks of 16 (x, L advance by
// 16 per lane), lane by lane in the scalar order of operations.
static void search_scale_trials_x8(const float * x, uint8_t * L, float * scales) {
    const int n = 16, nmax = 32;
    __m256 X[16], Wx[16], Ww[16];
    for (int i = 0; i < n; ++i) {
        alignas(32) float tx[8];
        for (int j = 0; j < 8; ++j) tx[j] = x[16 * j + i];
        X[i]  = _mm256_load_ps(tx);
        // The products are grouped as in the scalar code, (x*w)*l and (w*l)*l with w = x*x.
        // Another grouping is equal in algebra but not in float rounding.
        Ww[i] = _mm256_mul_ps(X[i], X[i]);  // w = x*x
        Wx[i] = _mm256_mul_ps(X[i], Ww[i]); // x*w
    }
    const __m256  zero  = _mm256_setzero_ps();
    const __m256  sign  = _mm256_set1_ps(-0.0f);
    const __m256  magic = _mm256_set1_ps(12582912.0f);
    const __m256i mant  = _mm256_set1_epi32(0x007fffff);
    const __m256i bias  = _mm256_set1_epi32(0x00400000);
    const __m256i lo    = _mm256_set1_epi32(-nmax);
    const __m256i hi    = _mm256_set1_epi32(nmax - 1);

    __m256 amax = zero, vmax = zero;
    for (int i = 0; i < n; ++i) {
        const __m256 ax = _mm256_andnot_ps(sign, X[i]);
        const __m256 gt = _mm256_cmp_ps(ax, amax, _CMP_GT_OQ);
        amax = _mm256_blendv_ps(amax, ax, gt);
        vmax = _mm256_blendv_ps(vmax, X[i], gt);
    }
    // Lanes whose peak lies under the threshold still run through all the trials and may divide by
    // zero; their scale and codes are replaced by 0 after the loop, where the scalar search
    // returns early.
    const __m256 tiny = _mm256_cmp_ps(amax, _mm256_set1_ps(1e-30f), _CMP_LT_OQ);

    __m256i Lc[16], Lt[16];
    auto pass = [&](__m256 iscale, __m256i * l, __m256 * sumlx, __m256 * suml2) {
        *sumlx = zero;
        *suml2 = zero;
        for (int i = 0; i < n; ++i) {
            const __m256i bits = _mm256_castps_si256(_mm256_add_ps(_mm256_mul_ps(iscale, X[i]), magic));
            l[i] = _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(_mm256_and_si256(bits, mant), bias), lo), hi);
            const __m256 lf = _mm256_cvtepi32_ps(l[i]);
            *sumlx = _mm256_add_ps(*sumlx, _mm256_mul_ps(Wx[i], lf));
            *suml2 = _mm256_add_ps(*suml2, _mm256_mul_ps(_mm256_mul_ps(Ww[i], lf), lf));
        }
    };

    __m256 sumlx, suml2;
    pass(_mm256_div_ps(_mm256_set1_ps((float) -nmax), vmax), Lc, &sumlx, &suml2);
    __m256 scale = _mm256_div_ps(sumlx, suml2);
    __m256 best  = _mm256_mul_ps(sumlx, scale);
    for (int t = -9; t <= 9; ++t) {
        if (t == 0) {
            continue;
        }
        pass(_mm256_div_ps(_mm256_set1_ps(-(0.1f * t + nmax)), vmax), Lt, &sumlx, &suml2);
        const __m256 win = _mm256_and_ps(_mm256_cmp_ps(suml2, zero, _CMP_GT_OQ),
                                         _mm256_cmp_ps(_mm256_mul_ps(sumlx, sumlx), _mm256_mul_ps(suml2, best), _CMP_GT_OQ));
        const __m256i winm = _mm256_castps_si256(win);
        for (int i = 0; i < n; ++i) Lc[i] = _mm256_blendv_epi8(Lc[i], Lt[i], winm);
        // The division runs in all lanes, even where suml2 is 0; the win mask requires suml2 > 0,
        // so such a quotient is never kept.
        const __m256 s2 = _mm256_div_ps(sumlx, suml2);
        scale = _mm256_blendv_ps(scale, s2, win);
        best  = _mm256_blendv_ps(best, _mm256_mul_ps(sumlx, s2), win);
    }

    scale = _mm256_blendv_ps(scale, zero, tiny);
    _mm256_storeu_ps(scales, scale);
    const int tiny_mask = _mm256_movemask_ps(tiny);
    for (int i = 0; i < n; ++i) {
        alignas(32) int32_t l[8];
        _mm256_store_si256((__m256i *) l, Lc[i]);
        for (int j = 0; j < 8; ++j) L[16 * j + i] = (tiny_mask >> j) & 1 ? 0 : (uint8_t) (l[j] + nmax);
    }
}

// ---------------------------------------------------------------------------
// Packing shared by q2_K and q3_K: value 128h + 32g + l in bits 2g of qs[32h + l].

static inline void quants_pack_2bit(const uint8_t * L, uint8_t * qs) {
    // Value 70 is 32*2 + 6, so its code sits in bits 4 and 5 of qs[6]. Codes must already be 0..3,
    // because nothing is masked here and a larger one would spill into its neighbours' bits.
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t * c = L + 128 * h + l;
            qs[32 * h + l] = (uint8_t) (c[0] | (c[32] << 2) | (c[64] << 4) | (c[96] << 6));
        }
    }
}

// q4_K / q5_K: the 6-bit scale and minimum codes of sub-block j.
static inline void quants_get_scale_min_k4(int j, const uint8_t * q, uint8_t * sc, uint8_t * m) {
    // Bytes 0..3 and 4..7 hold the scales and minimums of sub-blocks 0..3 in their low six bits.
    // Their top two bits carry the high bits of sub-blocks 4..7, whose low nibbles share bytes
    // 8..11, scale below and minimum above. For j = 5 the scale comes from the low nibble of q[9]
    // and the top of q[1], the minimum from the high nibble of q[9] and the top of q[5].
    if (j < 4) {
        *sc = q[j] & 63;
        *m  = q[j + 4] & 63;
    } else {
        *sc = (uint8_t) ((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
        *m  = (uint8_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// code = clamp(round_to_int((dm + x[i]) / dd), 0, nmax) for 32 values, eight
// per 256-bit step: the same rounding trick as round_to_int, lane by lane.
static inline void quants_requantize_min32(const float * x, float dd, float dm, int nmax, uint8_t * L) {
    // dd must not be zero; the caller skips such sub-blocks. The unaligned loads below are needed
    // because x is the caller's row and may have any float alignment.
    const __m256  vd    = _mm256_set1_ps(dd);
    const __m256  vm    = _mm256_set1_ps(dm);
    const __m256  magic = _mm256_set1_ps(12582912.0f);
    const __m256i mant  = _mm256_set1_epi32(0x007fffff);
    const __m256i bias  = _mm256_set1_epi32(0x00400000);
    const __m256i lo    = _mm256_setzero_si256();
    const __m256i hi    = _mm256_set1_epi32(nmax);
    for (int i = 0; i < 32; i += 8) {
        const __m256 v = _mm256_div_ps(_mm256_add_ps(vm, _mm256_loadu_ps(x + i)), vd);
        const __m256i bits = _mm256_castps_si256(_mm256_add_ps(v, magic));
        __m256i l = _mm256_sub_epi32(_mm256_and_si256(bits, mant), bias);
        l = _mm256_min_epi32(_mm256_max_epi32(l, lo), hi);
        int32_t out[8];
        _mm256_storeu_si256((__m256i *) out, l);
        for (int k = 0; k < 8; ++k) L[i + k] = (uint8_t) out[k];
    }
}

// ---------------------------------------------------------------------------
// Reference quantizers

// lanes: the eight-lane search (the fast path); otherwise the plain one.
static void quants_q2_K(const float * x, block_q2_K * y, int k, bool lanes) {
    // Only whole blocks are encoded; values left over after the last multiple of QK_K are not
    // written.
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    uint8_t Laux[16];
    float   weights[QK_K];
    float   mins[QK_K / 16];
    float   scales[QK_K / 16];
    const float q4scale = 15.f;

    for (int i = 0; i < nb; i++) {
        // Weighting by magnitude makes errors on large values count more; a value of exactly 0 has
        // no influence on the fit.
        for (int l = 0; l < QK_K; ++l) weights[l] = fabsf(x[l]);
        if (lanes) {
            for (int g = 0; g < 2; ++g) {
                search_scale_min_x8(16, 3, x + 128 * g, weights + 128 * g, 16, L + 128 * g, scales + 8 * g, mins + 8 * g,
                                    -0.5f, 0.1f, 16, true);
            }
        } else {
            for (int j = 0; j < QK_K / 16; ++j) {
                scales[j] = search_scale_min(16, 3, x + 16 * j, weights + 16 * j, L + 16 * j, &mins[j], Laux, -0.5f, 0.1f, 16, true);
            }
        }
        float max_scale = 0, max_min = 0;
        for (int j = 0; j < QK_K / 16; ++j) {
            if (scales[j] > max_scale) max_scale = scales[j];
            if (mins[j] > max_min) max_min = mins[j];
        }

        // The sixteen scales are stored as 4-bit multiples of a shared step d. With a largest
        // scale of 0.3, iscale is 50 and d is 0.02, so a scale of 0.1 is stored as 5. The low
        // nibble is assigned here in both branches before the minimum is ORed into the high
        // nibble, so this step has to come first.
        if (max_scale > 0) {
            const float iscale = q4scale / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                y[i].scales[j] = (uint8_t) round_to_int(iscale * scales[j]);
            }
            y[i].d = GGML_FP32_TO_FP16(max_scale / q4scale);
        } else {
            memset(y[i].scales, 0, sizeof(y[i].scales));
            y[i].d = GGML_FP32_TO_FP16(0.f);
        }
        if (max_min > 0) {
            const float iscale = q4scale / max_min;
            for (int j = 0; j < QK_K / 16; ++j) {
                const uint8_t l = (uint8_t) round_to_int(iscale * mins[j]);
                y[i].scales[j] = (uint8_t) (y[i].scales[j] | (l << 4));
            }
            y[i].dmin = GGML_FP32_TO_FP16(max_min / q4scale);
        } else {
            y[i].dmin = GGML_FP32_TO_FP16(0.f);
        }

        // requantize against the scales as stored, so decode sees what was chosen
        for (int j = 0; j < QK_K / 16; ++j) {
            const float d = GGML_FP16_TO_FP32(y[i].d) * (y[i].scales[j] & 0xF);
            // A scale that rounded to 0 multiplies any code to 0, so requantizing would only
            // divide by zero. The codes from the search stay in L and are still packed, which
            // makes them part of the output bytes.
            if (!d) continue;
            const float dm = GGML_FP16_TO_FP32(y[i].dmin) * (y[i].scales[j] >> 4);
            for (int ii = 0; ii < 16; ++ii) {
                L[16 * j + ii] = (uint8_t) quants_clamp(round_to_int((dm + x[16 * j + ii]) / d), 0, 3);
            }
        }

        quants_pack_2bit(L, y[i].qs);
        x += QK_K;
    }
}

void quantize_row_q2_K_reference(const float * x, block_q2_K * y, int k) { quants_q2_K(x, y, k, true); }
void quantize_row_q2_K_scalar(const float * x, block_q2_K * y, int k)    { quants_q2_K(x, y, k, false); }

void quantize_row_q3_K_reference(const float * x, block_q3_K * y, int k) {
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    float   scales[QK_K / 16];

    for (int i = 0; i < nb; i++) {
        // Scales are signed here, so the largest is chosen by magnitude and its sign kept; on a
        // tie the first sub-block wins.
        float max_scale = 0, amax = 0;
        for (int j = 0; j < QK_K / 16; ++j) {
            scales[j] = search_scale_refine(x + 16 * j, L + 16 * j);
            const float scale = fabsf(scales[j]);
            if (scale > amax) {
                amax      = scale;
                max_scale = scales[j];
            }
        }

        memset(y[i].scales, 0, sizeof(y[i].scales));
        if (max_scale) {
            // The dominant scale maps to -32. If it is 0.8, iscale is -40 and d is -0.025, and a
            // scale of 0.4 becomes -16, stored as 16 after the offset of 32. Decoding gives -16 *
            // -0.025 = 0.4 again.
            const float iscale = -32.f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                int8_t l = (int8_t) round_to_int(iscale * scales[j]);
                l = (int8_t) (quants_clamp(l, -32, 31) + 32);
                // The low four bits fill bytes 0..7, two sub-blocks to a byte, and the high two
                // bits go to bytes 8..11. For j = 13 with stored code 45, 13 lands in the high
                // nibble of byte 5 and 2 in the top two bits of byte 9. The plain assignment for j
                // < 8 works because those sub-blocks are written before j - 8 is ORed in.
                if (j < 8) {
                    y[i].scales[j] = (uint8_t) (l & 0xF);
                } else {
                    y[i].scales[j - 8] = (uint8_t) (y[i].scales[j - 8] | ((l & 0xF) << 4));
                }
                l = (int8_t) (l >> 4);
                y[i].scales[j % 4 + 8] = (uint8_t) (y[i].scales[j % 4 + 8] | (l << (2 * (j / 4))));
            }
            y[i].d = GGML_FP32_TO_FP16(1 / iscale);
        } else {
            y[i].d = GGML_FP32_TO_FP16(0.f);
        }

        for (int j = 0; j < QK_K / 16; ++j) {
            // The 6-bit code is read back from the packed bytes and multiplied by the
            // half-precision d, so the final codes absorb the rounding of both.
            const int lo = j < 8 ? (y[i].scales[j] & 0xF) : (y[i].scales[j - 8] >> 4);
            const int hi = (y[i].scales[8 + j % 4] >> (2 * (j / 4))) & 3;
            const int sc = (lo | (hi << 4)) - 32;
            const float d = GGML_FP16_TO_FP32(y[i].d) * sc;
            if (!d) continue;
            for (int ii = 0; ii < 16; ++ii) {
                L[16 * j + ii] = (uint8_t) (quants_clamp(round_to_int(x[16 * j + ii] / d), -4, 3) + 4);
            }
        }

        // Codes 0..7 need three bits: the top one goes to hmask and the lower two stay in L for
        // the 2-bit packing. Value 70 with code 6 sets bit 2 of hmask[6] and leaves 2 in L. The
        // mask has to be cleared first because bits are only ever ORed in.
        memset(y[i].hmask, 0, sizeof(y[i].hmask));
        for (int v = 0; v < QK_K; ++v) {
            if (L[v] > 3) {
                y[i].hmask[v % 32] = (uint8_t) (y[i].hmask[v % 32] | (1 << (v / 32)));
                L[v] -= 4;
            }
        }

        quants_pack_2bit(L, y[i].qs);
        x += QK_K;
    }
}

// Searches and 6-bit scale packing shared by q4_K and q5_K; leaves the
// requantized codes (0..nmax) in L.
static void quants_scales_k4(const float * x, int nmax, float rmin, int ntrials, bool lanes, uint8_t * L,
                             uint8_t * packed, ggml_fp16_t * d_out, ggml_fp16_t * dmin_out) {
    uint8_t Laux[32];
    float   weights[QK_K];
    float   mins[QK_K / 32];
    float   scales[QK_K / 32];

    for (int j = 0; j < QK_K / 32; ++j) {
        const float * xj = x + 32 * j;
        float sum_x2 = 0;
        for (int l = 0; l < 32; ++l) sum_x2 += xj[l] * xj[l];
        // 0.03125 is 1/32, so av_x is the root mean square of the sub-block. Adding it to |x|
        // gives even zero values a share of the weight, provided the sub-block is not entirely
        // zero.
        const float av_x = sqrtf(sum_x2 * 0.03125f);
        for (int l = 0; l < 32; ++l) weights[32 * j + l] = av_x + fabsf(xj[l]);
    }
    if (lanes) {
        search_scale_min_x8(32, nmax, x, weights, 32, L, scales, mins, rmin, 0.1f, ntrials, false);
    } else {
        for (int j = 0; j < QK_K / 32; ++j) {
            scales[j] = search_scale_min(32, nmax, x + 32 * j, weights + 32 * j, L + 32 * j, &mins[j], Laux, rmin, 0.1f, ntrials, false);
        }
    }
    float max_scale = 0, max_min = 0;
    for (int j = 0; j < QK_K / 32; ++j) {
        if (scales[j] > max_scale) max_scale = scales[j];
        if (mins[j] > max_min) max_min = mins[j];
    }

    // Dividing by the maximum is skipped when it is 0; the factor 0 then turns all the codes into
    // 0, and the stored step is 0 as well.
    const float inv_scale = max_scale > 0 ? 63.f / max_scale : 0.f;
    const float inv_min   = max_min   > 0 ? 63.f / max_min   : 0.f;
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t ls = (uint8_t) round_to_int(inv_scale * scales[j]);
        uint8_t lm = (uint8_t) round_to_int(inv_min * mins[j]);
        if (ls > 63) ls = 63;
        if (lm > 63) lm = 63;
        // Sub-blocks are packed in ascending order on purpose: 0..3 assign bytes 0..7 whole, with
        // the top two bits clear, and 4..7 then OR their high bits in. That is why packed needs no
        // clearing beforehand. For j = 5 with ls = 45, 13 goes to the low nibble of packed[9] and
        // 2 to the top of packed[1].
        if (j < 4) {
            packed[j]     = ls;
            packed[j + 4] = lm;
        } else {
            packed[j + 4] = (uint8_t) ((ls & 0xF) | ((lm & 0xF) << 4));
            packed[j - 4] = (uint8_t) (packed[j - 4] | ((ls >> 4) << 6));
            packed[j]     = (uint8_t) (packed[j] | ((lm >> 4) << 6));
        }
    }
    *d_out    = GGML_FP32_TO_FP16(max_scale / 63.f);
    *dmin_out = GGML_FP32_TO_FP16(max_min / 63.f);

    // The scales are unpacked again from the bytes just written, so the codes fit the quantized
    // scale and minimum rather than the ones the search found. Where the scale is 0, the search's
    // codes remain in L.
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc, m;
        quants_get_scale_min_k4(j, packed, &sc, &m);
        const float d = GGML_FP16_TO_FP32(*d_out) * sc;
        if (!d) continue;
        const float dm = GGML_FP16_TO_FP32(*dmin_out) * m;
        if (lanes) {
            quants_requantize_min32(x + 32 * j, d, dm, nmax, L + 32 * j);
        } else {
            for (int ii = 0; ii < 32; ++ii) {
                L[32 * j + ii] = (uint8_t) quants_clamp(round_to_int((dm + x[32 * j + ii]) / d), 0, nmax);
            }
        }
    }
}

static void quants_q4_K(const float * x, block_q4_K * y, int k, bool lanes) {
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        ggml_fp16_t d, dmin;
        // The trial numerators run from 14.0 to 16.0 in 21 steps around nmax = 15.
        quants_scales_k4(x, 15, -1.0f, 21, lanes, L, y[i].scales, &d, &dmin);
        y[i].d    = d;
        y[i].dmin = dmin;
        uint8_t * q = y[i].qs;
        // Each run of 32 bytes takes 64 values, the first 32 in the low nibbles and the next 32 in
        // the high ones. Value 100 = 64 + 32 + 4 ends up in the high nibble of qs[36].
        for (int c = 0; c < 4; ++c) {
            for (int l = 0; l < 32; ++l) {
                q[32 * c + l] = (uint8_t) (L[64 * c + l] | (L[64 * c + 32 + l] << 4));
            }
        }
        x += QK_K;
    }
}

static void quants_q5_K(const float * x, block_q5_K * y, int k, bool lanes) {
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    for (int i = 0; i < nb; i++) {
        ggml_fp16_t d, dmin;
        // Here the numerators run from 30.5 to 32.0 in 16 steps around nmax = 31.
        quants_scales_k4(x, 31, -0.5f, 16, lanes, L, y[i].scales, &d, &dmin);
        y[i].d    = d;
        y[i].dmin = dmin;
        memset(y[i].qh, 0, sizeof(y[i].qh));
        for (int c = 0; c < 4; ++c) {
            for (int l = 0; l < 32; ++l) {
                int l1 = L[64 * c + l];
                int l2 = L[64 * c + 32 + l];
                // The low four bits are laid out as in q4_K, and the fifth is collected in qh,
                // where bit 2c serves the first 32 values of run c and bit 2c + 1 the next 32.
                // Value 100 with code 21 puts 5 in the high nibble of qs[36] and sets bit 3 of
                // qh[4].
                if (l1 > 15) {
                    l1 -= 16;
                    y[i].qh[l] = (uint8_t) (y[i].qh[l] | (1 << (2 * c)));
                }
                if (l2 > 15) {
                    l2 -= 16;
                    y[i].qh[l] = (uint8_t) (y[i].qh[l] | (1 << (2 * c + 1)));
                }
                y[i].qs[32 * c + l] = (uint8_t) (l1 | (l2 << 4));
            }
        }
        x += QK_K;
    }
}

void quantize_row_q4_K_reference(const float * x, block_q4_K * y, int k) { quants_q4_K(x, y, k, true); }
void quantize_row_q4_K_scalar(const float * x, block_q4_K * y, int k)    { quants_q4_K(x, y, k, false); }
void quantize_row_q5_K_reference(const float * x, block_q5_K * y, int k) { quants_q5_K(x, y, k, true); }
void quantize_row_q5_K_scalar(const float * x, block_q5_K * y, int k)    { quants_q5_K(x, y, k, false); }

static void quants_q6_K(const float * x, block_q6_K * y, int k, bool lanes) {
    const int nb = k / QK_K;
    uint8_t L[QK_K];
    float   scales[QK_K / 16];

    for (int i = 0; i < nb; i++) {
        if (lanes) {
            // Each call covers eight sub-blocks of 16, so two calls fill the block's sixteen
            // scales and all its codes.
            search_scale_trials_x8(x, L, scales);
            search_scale_trials_x8(x + 128, L + 128, scales + 8);
        } else {
            for (int ib = 0; ib < QK_K / 16; ++ib) scales[ib] = search_scale_trials(x + 16 * ib, L + 16 * ib);
        }
        float max_scale = 0, max_abs_scale = 0;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const float scale = scales[ib];
            const float abs_scale = fabsf(scale);
            if (abs_scale > max_abs_scale) {
                max_abs_scale = abs_scale;
                max_scale     = scale;
            }
        }

        // With no usable scale the division below is impossible, so the whole block, codes
        // included, is written as zero bytes. x must be advanced here because continue skips the
        // increment at the end of the loop.
        if (!max_abs_scale) {
            memset(&y[i], 0, sizeof(block_q6_K));
            x += QK_K;
            continue;
        }

        // The dominant scale takes -128, the extreme that int8_t has on the negative side only. A
        // scale of equal size and opposite sign would give 128, which does not fit and is capped
        // at 127. With max_scale = 0.64, iscale is -200 and a scale of -0.64 is stored as 127.
        const float iscale = -128.f / max_scale;
        y[i].d = GGML_FP32_TO_FP16(1 / iscale);
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const int l = round_to_int(iscale * scales[ib]);
            y[i].scales[ib] = (int8_t) (l < 127 ? l : 127);
        }

        for (int j = 0; j < QK_K / 16; ++j) {
            const float d = GGML_FP16_TO_FP32(y[i].d) * y[i].scales[j];
            if (!d) continue;
            for (int ii = 0; ii < 16; ++ii) {
                L[16 * j + ii] = (uint8_t) (quants_clamp(round_to_int(x[16 * j + ii] / d), -32, 31) + 32);
            }
        }

        // Each half of 128 values puts its low nibbles in 64 bytes of ql, values 64 apart sharing
        // a byte, and its top two bits in 32 bytes of qh, four values to a byte. Value 70 with
        // code 45 gives 13 in the high nibble of ql[6] and 2 in bits 4 and 5 of qh[6]. The left
        // shifts by 4 need no mask, since the cast to uint8_t drops the upper bits.
        for (int h = 0; h < 2; ++h) {
            const uint8_t * c  = L + 128 * h;
            uint8_t       * ql = y[i].ql + 64 * h;
            uint8_t       * qh = y[i].qh + 32 * h;
            for (int l = 0; l < 32; ++l) {
                ql[l]      = (uint8_t) ((c[l]      & 0xF) | (c[l + 64] << 4));
                ql[l + 32] = (uint8_t) ((c[l + 32] & 0xF) | (c[l + 96] << 4));
                qh[l]      = (uint8_t) ((c[l] >> 4) | ((c[l + 32] >> 4) << 2) | ((c[l + 64] >> 4) << 4) | ((c[l + 96] >> 4) << 6));
            }
        }
        x += QK_K;
    }
}

void quantize_row_q6_K_reference(const float * x, block_q6_K * y, int k) { quants_q6_K(x, y, k, true); }
void quantize_row_q6_K_scalar(const float * x, block_q6_K * y, int k)    { quants_q6_K(x, y, k, false); }

// ---------------------------------------------------------------------------
// Fast forms: each K block has exactly one correct encoding, the reference's.

void quantize_row_q2_K(const float * x, void * y, int k) { quantize_row_q2_K_reference(x, (block_q2_K *) y, k); }
void quantize_row_q3_K(const float * x, void * y, int k) { quantize_row_q3_K_reference(x, (block_q3_K *) y, k); }
void quantize_row_q4_K(const float * x, void * y, int k) { quantize_row_q4_K_reference(x, (block_q4_K *) y, k); }
void quantize_row_q5_K(const float * x, void * y, int k) { quantize_row_q5_K_reference(x, (block_q5_K *) y, k); }
void quantize_row_q6_K(const float * x, void * y, int k) { quantize_row_q6_K_reference(x, (block_q6_K *) y, k); }

// ---------------------------------------------------------------------------
// Chunk quantizers: runs of k values, each starting a new row of blocks.

#define QUANTS_K_CHUNK(T)                                                                   \
    size_t ggml_quantize_##T(const float * src, void * dst, int n, int k, int64_t * hist) { \
        (void) hist;                                                                        \
        if (n > 0) {                                                                        \
            GGML_ASSERT(k > 0);                                                             \
            GGML_ASSERT(n <= k || k % QK_K == 0);                                           \
        }                                                                                   \
        block_##T * y = (block_##T *) dst;                                                  \
        for (int j = 0; j < n; j += k) {                                                    \
            quantize_row_##T##_reference(src + j, y + j / QK_K, k);                         \
        }                                                                                   \
        return (size_t) (n / QK_K) * sizeof(block_##T);                                     \
    }

// Each expansion defines one ggml_quantize function that encodes row after row and returns the
// bytes taken by the whole blocks in n; hist is ignored. Several rows require k to be a multiple
// of QK_K, since a row starts at block j / QK_K and a partial block would make the next row begin
// on the wrong one. With 256-value blocks, n = 1024 and k = 512 start rows at blocks 0 and 2 and
// return the size of four blocks.
QUANTS_K_CHUNK(q2_K)
QUANTS_K_CHUNK(q3_K)
QUANTS_K_CHUNK(q4_K)
QUANTS_K_CHUNK(q5_K)
QUANTS_K_CHUNK(q6_K)
