// The C library's allocator, set once when the module is loaded.
//
// Tables, features and decoders allocate and free many blocks of tens to
// hundreds of kilobytes (a matrix per utterance, the copies Value() hands
// over). glibc's allocator starts by returning free memory at the top of
// its heap to the system as soon as it exceeds 128 KiB, so reading an
// archive of 80 KB matrices gives the pages back and faults them in again
// for every few entries: about four times the time of the reading itself,
// and, with several threads, page-table flushes that make them wait for
// each other. glibc raises those limits by itself once a block of up to
// 32 MiB that it had mapped is freed (blocks up to that size then come
// from the heap, and up to twice that stays free in it); the module sets
// that state from the start. A process that tunes the allocator itself,
// through GLIBC_TUNABLES or the MALLOC_*_ variables, keeps its settings.
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zemba {
namespace {

bool AllocatorTunedByProcess() {
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "malloc.") != nullptr)
    return true;
  for (const char *name :
       {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_"})
    if (std::getenv(name) != nullptr) return true;
  return false;
}

struct AllocatorSettings {
  AllocatorSettings() {
#if defined(__GLIBC__)
    if (AllocatorTunedByProcess()) return;
    constexpr int kMapThreshold = 32 << 20;
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    mallopt(M_TRIM_THRESHOLD, 2 * kMapThreshold);
#endif
  }
};

const AllocatorSettings settings;

}  // namespace
}  // namespace zemba
