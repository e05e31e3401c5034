// Heap allocation counter, loaded into `answer` with LD_PRELOAD by the
// benchmark (bench/run). It counts the calls that take memory from the heap
// (malloc, calloc, realloc, the aligned variants; operator new goes through
// malloc) and the bytes they asked for, and at exit writes
//
//   allocations <calls> bytes <bytes> frees <calls>
//
// to the file named by ANSWER_ALLOC_COUNT_FILE. The real work is done by
// glibc's __libc_* entry points, which avoids the dlsym(RTLD_NEXT) bootstrap
// problem (dlsym itself calls calloc). The program is single-threaded, but the
// counters are atomic anyway so that a stray thread cannot tear them.
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<unsigned long long> g_calls{0};
std::atomic<unsigned long long> g_bytes{0};
std::atomic<unsigned long long> g_frees{0};

void count(size_t bytes) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Runs after main returns or exit() is called (the program handles its
// signals and returns normally, so this covers every ordinary way out).
// No stdio and no heap here: the allocator being counted is not to be used.
__attribute__((destructor)) void report() {
    const char* path = std::getenv("ANSWER_ALLOC_COUNT_FILE");
    if (!path || !*path) return;
    char line[128];
    int n = std::snprintf(line, sizeof line, "allocations %llu bytes %llu frees %llu\n",
                          g_calls.load(), g_bytes.load(), g_frees.load());
    if (n <= 0) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, size_t(n));
    (void)w;
    close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    count(size);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    count(size);
    return __libc_realloc(p, size);
}

void free(void* p) {
    if (p) g_frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    count(size);
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
