// Preloaded into a program under test (LD_PRELOAD) to make its allocations fail: with
// DELVIX_FAIL_NEW_AFTER=N in the environment, the first N calls of operator new succeed
// and every one after them fails as it does when memory runs out (the new handler is
// called, else std::bad_alloc is thrown). Without it, nothing changes.
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> left{0};
bool counting = false;

struct ReadLimit {
    ReadLimit() {
        if (const char* value = std::getenv("DELVIX_FAIL_NEW_AFTER")) {
            left = std::atol(value);
            counting = true;
        }
    }
} read_limit;

bool out_of_memory() { return counting && left.fetch_sub(1, std::memory_order_relaxed) <= 0; }

}  // namespace

void* operator new(std::size_t size) {
    for (;;) {
        if (!out_of_memory())
            if (void* p = std::malloc(size ? size : 1)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
