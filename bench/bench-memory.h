#pragma once

// The memory reference of the benchmarks and how it is paired with a kernel.
//
// The reference is a read: the threads sum a buffer once. It comes in two
// forms: the plain read, in which every thread reads its equal share, and the
// balanced read, in which the threads take pieces of 1 MiB from a counter, so
// that a thread on a slower processor reads less and does not hold the pass
// up. The threads are started once and kept, so a pass times nothing but the
// read.
//
// The host's speed drifts, even within a second, so a benchmark times the
// reference passes right after each pass of its kernel and reports the median
// of the pairs' ratios: each ratio compares the two under the same load.

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// All cores, unless QV_BENCH_THREADS asks for another count.
inline int n_threads() {
    if (const char * e = getenv("QV_BENCH_THREADS")) {
        if (atoi(e) > 0) return atoi(e);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int) n : 4;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class all_core_reader {
public:
    explicit all_core_reader(int nth) : nth_(nth) {
        for (int t = 1; t < nth_; t++) threads_.emplace_back([this, t] { serve(t); });
    }

    ~all_core_reader() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
            gen_++;
        }
        cv_.notify_all();
        for (auto & th : threads_) th.join();
    }

    // One pass over n bytes at buf, in seconds. The sleeping threads are woken
    // first; the clock runs from the moment all of them wait for the start.
    double seconds(const uint8_t * buf, size_t n, bool balanced) {
        buf_ = buf;
        n_ = n;
        balanced_ = balanced;
        ready_.store(0);
        done_.store(0);
        next_.store(0);
        go_.store(false);
        {
            std::lock_guard<std::mutex> lock(mu_);
            gen_++;
        }
        cv_.notify_all();
        while (ready_.load() < nth_ - 1) _mm_pause();
        const auto t0 = std::chrono::steady_clock::now();
        go_.store(true);
        read_share(0);
        while (done_.load() < nth_ - 1) _mm_pause();
        return seconds_since(t0);
    }

    uint64_t sink() const { return sink_.load(); }

private:
    void serve(int t) {
        uint64_t seen = 0;
        while (true) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return gen_ != seen; });
                seen = gen_;
                if (stop_) return;
            }
            ready_.fetch_add(1);
            while (!go_.load()) _mm_pause();
            read_share(t);
            done_.fetch_add(1);
        }
    }

    void read_share(int t) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        const auto read = [&](const uint8_t * p, size_t len) {
            for (size_t i = 0; i + 128 <= len; i += 128) {
                a0 = _mm256_add_epi64(a0, _mm256_loadu_si256((const __m256i *) (p + i)));
                a1 = _mm256_add_epi64(a1, _mm256_loadu_si256((const __m256i *) (p + i + 32)));
                a2 = _mm256_add_epi64(a2, _mm256_loadu_si256((const __m256i *) (p + i + 64)));
                a3 = _mm256_add_epi64(a3, _mm256_loadu_si256((const __m256i *) (p + i + 96)));
            }
        };
        if (balanced_) {
            const size_t piece = (size_t) 1 << 20;
            for (size_t k; (k = next_.fetch_add(1)) * piece < n_; ) {
                read(buf_ + k * piece, std::min(piece, n_ - k * piece));
            }
        } else {
            const size_t chunk = (n_ / nth_) & ~(size_t) 127;
            read(buf_ + chunk * t, t == nth_ - 1 ? n_ - chunk * t : chunk);
        }
        const __m256i a = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
        uint64_t v[4];
        _mm256_storeu_si256((__m256i *) v, a);
        sink_ += v[0] + v[1] + v[2] + v[3];
    }

    const int nth_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t gen_ = 0;
    bool stop_ = false;
    const uint8_t * buf_ = nullptr;
    size_t n_ = 0;
    bool balanced_ = false;
    std::atomic<int> ready_{ 0 }, done_{ 0 };
    std::atomic<size_t> next_{ 0 };
    std::atomic<bool> go_{ false };
    std::atomic<uint64_t> sink_{ 0 };
};

// Times of a kernel and of its reference, pass by pass.
class paired_times {
public:
    void add(double kernel_seconds, double reference_seconds) {
        kernel_.push_back(kernel_seconds);
        reference_.push_back(reference_seconds);
    }

    double median_kernel() const { return median(kernel_); }
    double median_reference() const { return median(reference_); }

    // Median of reference time over kernel time: the kernel's speed as a share of the reference's.
    double median_ratio() const {
        std::vector<double> r(kernel_.size());
        for (size_t i = 0; i < r.size(); i++) r[i] = reference_[i] / kernel_[i];
        return median(r);
    }

private:
    static double median(std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    std::vector<double> kernel_, reference_;
};

// The read references of one benchmark: a buffer of the kernel's byte count,
// read plainly and balanced right after every kernel pass.
class paired_read {
public:
    paired_read(size_t bytes, int nth) : buf_(bytes, 1), reader_(nth) {}

    void add(double kernel_seconds) {
        plain.add(kernel_seconds, reader_.seconds(buf_.data(), buf_.size(), false));
        balanced.add(kernel_seconds, reader_.seconds(buf_.data(), buf_.size(), true));
    }

    paired_times plain, balanced;

private:
    std::vector<uint8_t> buf_;
    all_core_reader reader_;
};

} // namespace bench
