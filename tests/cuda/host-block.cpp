// The fibers of host_block_run: a context switch of the x86-64 System V
// calling convention, a bit set of the runnable threads, and the counts of
// the barrier and of each warp's exchange. Under AddressSanitizer every
// switch is announced to it, and a stack is cleared of the marks its last
// run left before it is used again.

#include "host-block.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define QV_HOST_BLOCK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_HOST_BLOCK_ASAN 1
#endif
#endif

#ifdef QV_HOST_BLOCK_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace ggml_cuda_kernels {
struct host_fiber;
}

// Saves the callee-saved registers on the current stack and its pointer in
// *save, then continues on the stack at load as it was saved. A new stack
// starts in host_fiber_entry with its fiber in rbx.
extern "C" void host_fiber_switch(void ** save, void * load);
extern "C" void host_fiber_entry(void);
extern "C" void host_fiber_main(ggml_cuda_kernels::host_fiber * f) noexcept;

asm(R"(
    .text
    .globl host_fiber_switch
    .hidden host_fiber_switch
    .type host_fiber_switch, @function
    .p2align 4
host_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size host_fiber_switch, .-host_fiber_switch

    .globl host_fiber_entry
    .hidden host_fiber_entry
    .type host_fiber_entry, @function
    .p2align 4
host_fiber_entry:
    movq %rbx, %rdi
    call host_fiber_main
    ud2
    .size host_fiber_entry, .-host_fiber_entry
)");

namespace ggml_cuda_kernels {

const host_block_order host_block_orders[2] = { HOST_BLOCK_LOWEST_FIRST, HOST_BLOCK_HIGHEST_FIRST };

const char * host_block_order_name(host_block_order order) {
    return order == HOST_BLOCK_LOWEST_FIRST ? "lowest thread first" : "highest thread first";
}

namespace {

const int    max_threads = 1024;
const size_t stack_bytes = 64 << 10;
const size_t guard_bytes = 4 << 10; // below each stack, never mapped readable

} // namespace

struct host_fiber {
    void *       sp;        // saved stack pointer while it waits
    char *       stack;     // lowest byte of its stack
    host_block * block;
    int          tid;
    unsigned     exchanges; // exchanges it has taken part in: its next buffer
};

struct host_block {
    int              size;
    host_block_order order;
    void (*body)(const host_threads & th, void * arg);
    void *           arg;

    host_fiber fibers[max_threads];
    uint64_t   runnable[max_threads / 64];
    int        at_barrier;
    int        at_exchange[max_threads / 32];
    int        done;
    bool       stuck;
    float      posted[2][max_threads]; // alternate exchanges of a warp take alternate rows

    void *       caller_sp;
    const void * caller_stack; // the caller's stack, as the first fiber learns it
    size_t       caller_stack_bytes;
    bool         running;
};

namespace {

host_block g_block;
char * g_stacks; // max_threads stacks, each above its guard

void set_runnable(host_block * b, int tid) { b->runnable[tid / 64] |= (uint64_t) 1 << (tid % 64); }
void clear_runnable(host_block * b, int tid) { b->runnable[tid / 64] &= ~((uint64_t) 1 << (tid % 64)); }

// the thread to run next, -1 when none can run
int pick(const host_block * b) {
    const int words = max_threads / 64;
    if (b->order == HOST_BLOCK_LOWEST_FIRST) {
        for (int w = 0; w < words; ++w) {
            if (b->runnable[w]) {
                return w * 64 + __builtin_ctzll(b->runnable[w]);
            }
        }
    } else {
        for (int w = words - 1; w >= 0; --w) {
            if (b->runnable[w]) {
                return w * 64 + 63 - __builtin_clzll(b->runnable[w]);
            }
        }
    }
    return -1;
}

// From the running stack (its pointer saved in *save; none when it ends for
// good) to the stack saved at load, whose lowest byte is bottom.
void switch_stack(void ** save, void * load, const void * bottom, size_t bytes) {
    static void * ended;
#ifdef QV_HOST_BLOCK_ASAN
    void * fake = nullptr;
    __sanitizer_start_switch_fiber(save ? &fake : nullptr, bottom, bytes);
    host_fiber_switch(save ? save : &ended, load);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    (void) bottom;
    (void) bytes;
    host_fiber_switch(save ? save : &ended, load);
#endif
}

void report_stuck(const host_block * b) {
    fprintf(stderr, "host block of %d threads: %d at a barrier, %d at warp exchanges, %d ended; none can go on\n",
            b->size, b->at_barrier, b->size - b->at_barrier - b->done, b->done);
}

// Thread `from` waits (it stays runnable only if it was released): the next
// thread in order runs. Back to the caller of host_block_run, for good, if
// none can; `from` never resumes then.
void pass_on(host_block * b, int from, bool ended) {
    const int next = pick(b);
    if (next == from) {
        return;
    }
    void ** save = ended ? nullptr : &b->fibers[from].sp;
    if (next < 0) {
        if (b->done < b->size) {
            b->stuck = true;
            report_stuck(b);
        }
        switch_stack(nullptr, b->caller_sp, b->caller_stack, b->caller_stack_bytes);
        abort(); // not reached
    }
    const host_fiber & f = b->fibers[next];
    switch_stack(save, f.sp, f.stack, stack_bytes);
}

bool take_stacks(void) {
    if (g_stacks) {
        return true;
    }
    const size_t each = guard_bytes + stack_bytes;
    void * p = mmap(nullptr, each * max_threads, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        perror("host block stacks");
        return false;
    }
    for (int i = 0; i < max_threads; ++i) {
        if (mprotect((char *) p + i * each, guard_bytes, PROT_NONE) != 0) {
            perror("host block stack guard");
            munmap(p, each * max_threads);
            return false;
        }
    }
    g_stacks = (char *) p;
    return true;
}

// A stack that starts in host_fiber_entry: the six registers that
// host_fiber_switch restores (rbx the fiber), then the address it returns
// to, leaving the stack 16-byte aligned for the call of host_fiber_main.
void start_fiber(host_fiber * f) {
#ifdef QV_HOST_BLOCK_ASAN
    ASAN_UNPOISON_MEMORY_REGION(f->stack, stack_bytes);
#endif
    void ** sp = (void **) (f->stack + stack_bytes) - 9;
    for (int i = 0; i < 6; ++i) {
        sp[i] = nullptr;
    }
    sp[4] = f;
    sp[6] = (void *) host_fiber_entry;
    f->sp = sp;
}

} // namespace

float host_block_exchange(host_block * b, int tid, float v, int mask) {
    host_fiber & f = b->fibers[tid];
    const int row = (int) (f.exchanges++ & 1u);
    const int warp = tid / 32;
    const int lanes = b->size - warp * 32 < 32 ? b->size - warp * 32 : 32;
    b->posted[row][tid] = v;
    clear_runnable(b, tid);
    if (++b->at_exchange[warp] == lanes) {
        b->at_exchange[warp] = 0;
        for (int lane = 0; lane < lanes; ++lane) {
            set_runnable(b, warp * 32 + lane);
        }
    }
    pass_on(b, tid, false);
    const int partner = tid ^ (mask & 31);
    return b->posted[row][partner < b->size ? partner : tid]; // past the block: its own value
}

void host_block_sync(host_block * b, int tid) {
    clear_runnable(b, tid);
    if (++b->at_barrier == b->size) {
        b->at_barrier = 0;
        for (int t = 0; t < b->size; ++t) {
            set_runnable(b, t);
        }
    }
    pass_on(b, tid, false);
}

bool host_block_run(int block_size, host_block_order order, void (*body)(const host_threads & th, void * arg),
                    void * arg) {
    host_block * b = &g_block;
    if (block_size <= 0 || block_size > max_threads || b->running) {
        fprintf(stderr, "host block of %d threads: none, more than %d, or run from within a block\n", block_size,
                max_threads);
        return false;
    }
    if (!take_stacks()) {
        return false;
    }
    b->size = block_size;
    b->order = order;
    b->body = body;
    b->arg = arg;
    b->at_barrier = 0;
    b->done = 0;
    b->stuck = false;
    for (int w = 0; w < max_threads / 32; ++w) {
        b->at_exchange[w] = 0;
    }
    for (int w = 0; w < max_threads / 64; ++w) {
        b->runnable[w] = 0;
    }
    for (int t = 0; t < block_size; ++t) {
        host_fiber * f = &b->fibers[t];
        f->stack = g_stacks + (size_t) t * (guard_bytes + stack_bytes) + guard_bytes;
        f->block = b;
        f->tid = t;
        f->exchanges = 0;
        start_fiber(f);
        set_runnable(b, t);
    }
    b->running = true;
    b->caller_stack = nullptr;
    const host_fiber & first = b->fibers[pick(b)];
    switch_stack(&b->caller_sp, first.sp, first.stack, stack_bytes);
    b->running = false;
    return !b->stuck;
}

} // namespace ggml_cuda_kernels

using namespace ggml_cuda_kernels;

extern "C" void host_fiber_main(host_fiber * f) noexcept {
    host_block * b = f->block;
#ifdef QV_HOST_BLOCK_ASAN
    const void * from = nullptr;
    size_t from_bytes = 0;
    __sanitizer_finish_switch_fiber(nullptr, &from, &from_bytes);
    if (b->caller_stack == nullptr) {
        // the first fiber of a run is entered from the caller
        b->caller_stack = from;
        b->caller_stack_bytes = from_bytes;
    }
#endif
    const host_threads th = { b->size, f->tid, b };
    b->body(th, b->arg);
    clear_runnable(b, f->tid);
    b->done++;
    pass_on(b, f->tid, true);
    abort(); // not reached: an ended fiber is never switched to
}
