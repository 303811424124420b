// Adapter files for the older LLaMA runtimes' tests.

#include "lora-writer.h"

#include <cmath>

// Builds adapter files in memory and the data to test them with. qv_lora_bytes appends the header
// and then each record to one growing byte vector, so alignment is measured from the start of the
// file. qv_lora_factor makes the records, and qv_lora_expected_sum computes the weight that
// applying a pair of them should give. put32 copies the host's own byte order, so the output is
// little-endian only on a little-endian host.
static void put32(std::vector<uint8_t> & out, uint32_t v) {
    const uint8_t * p = (const uint8_t *) &v;
    out.insert(out.end(), p, p + 4);
}

std::vector<uint8_t> qv_lora_bytes(const qv_lora_file & f, uint16_t (*to_half)(float)) {
    std::vector<uint8_t> out;
    put32(out, f.magic);
    put32(out, f.version);
    put32(out, (uint32_t) f.r);
    put32(out, (uint32_t) f.alpha);
    for (const qv_lora_record & rec : f.records) {
        put32(out, (uint32_t) rec.n_dims);
        // Any value but INT32_MIN is written as it stands, even 0 or a negative one, while the
        // name's real bytes still follow.
        put32(out, (uint32_t) (rec.name_len != INT32_MIN ? rec.name_len : (int32_t) rec.name.size()));
        put32(out, (uint32_t) rec.type);
        for (int32_t e : rec.ne) {
            put32(out, (uint32_t) e);
        }
        out.insert(out.end(), rec.name.begin(), rec.name.end());
        // Rounds the size up to the next multiple of 32: 45 bytes become 64, and 64 stay 64.
        out.resize((out.size() + 31) / 32 * 32, 0);
        if (rec.type == 1) {
            for (float v : rec.values) {
                const uint16_t h = to_half(v);
                out.insert(out.end(), (const uint8_t *) &h, (const uint8_t *) &h + 2);
            }
        } else {
            const uint8_t * p = (const uint8_t *) rec.values.data();
            out.insert(out.end(), p, p + rec.values.size() * sizeof(float));
        }
        if (rec.cut) {
            // Drops the last 8 bytes, two F32 or four F16 values. A later record would be appended
            // straight after the gap, so this suits the last record.
            out.resize(out.size() - 8);
        }
    }
    return out;
}

qv_lora_record qv_lora_factor(const std::string & weight, char which, int r, int n, float phase) {
    qv_lora_record rec;
    rec.name = weight + ".lora" + which;
    rec.ne   = { r, n };
    rec.values.resize((size_t) r * n);
    for (size_t i = 0; i < rec.values.size(); i++) {
        rec.values[i] = 0.1f * std::sin(0.37f * (float) i + phase);
    }
    return rec;
}

std::vector<float> qv_lora_expected_sum(const std::vector<float> & w, const qv_lora_record & a,
                                        const qv_lora_record & b, float s) {
    const int r = a.ne[0];
    const int n = a.ne[1];
    const int m = b.ne[1];
    std::vector<float> out = w;
    for (int j = 0; j < m; j++) {
        for (int i = 0; i < n; i++) {
            double acc = 0;
            for (int k = 0; k < r; k++) {
                // The rank is the fastest extent: with r = 2, element k = 1 of row i = 3 is value
                // 7.
                acc += (double) a.values[(size_t) i * r + k] * b.values[(size_t) j * r + k];
            }
            out[(size_t) j * n + i] += (float) (s * acc);
        }
    }
    return out;
}
