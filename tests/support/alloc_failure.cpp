// The replacement global operator new and delete behind AllocFailureInjector. Every form
// allocates with malloc (posix_memalign for the aligned ones) and releases with free, so that any
// delete matches any new.
#include "alloc_failure.h"

#include <atomic>
#include <cstdlib>

namespace {

// Test-process state: the allocation functions have nowhere else to find it.
std::atomic<bool> armed{false};
std::atomic<bool> fired{false};
// Counts only while armed, so allocations before or after an injector's life do not shift the
// numbering.
std::atomic<std::size_t> seen{0};
// Compared with numbers that start at 1, so 0 refuses nothing.
std::atomic<std::size_t> refused{0};

// True when this allocation is the one to refuse.
bool RefuseThisOne()
{
    if (!armed.load(std::memory_order_relaxed))
        return false;
    // fetch_add gives the value before the addition, hence the + 1. Each allocation gets its own
    // number even across threads: with failAt 3 the third is refused, and the fourth no longer
    // matches and is served.
    const std::size_t number = seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number != refused.load(std::memory_order_relaxed))
        return false;
    fired.store(true, std::memory_order_relaxed);
    return true;
}

void *Allocate(std::size_t size) noexcept
{
    if (RefuseThisOne())
        return nullptr;
    // malloc(0) may return null, which the callers would take for a failure.
    return std::malloc(size == 0 ? 1 : size);
}

void *AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    if (RefuseThisOne())
        return nullptr;
    std::size_t align = static_cast<std::size_t>(alignment);
    // posix_memalign rejects alignments below the size of a pointer: where that is 8, a request
    // for 4 is raised to 8.
    if (align < sizeof(void *))
        align = sizeof(void *);
    void *memory = nullptr;
    if (posix_memalign(&memory, align, size == 0 ? 1 : size) != 0)
        return nullptr;
    return memory;
}

// Turns a null, whether refused here or real, into std::bad_alloc at once, without calling a
// new-handler.
void *AllocateOrThrow(std::size_t size)
{
    void *memory = Allocate(size);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void *AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    void *memory = AllocateAligned(size, alignment);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

} // namespace

namespace qrixtest {

// Arms last, so that no allocation is measured against the previous injector's number or count.
AllocFailureInjector::AllocFailureInjector(std::size_t failAt)
{
    refused.store(failAt);
    seen.store(0);
    fired.store(false);
    armed.store(true);
}

AllocFailureInjector::~AllocFailureInjector()
{
    // Only disarms; the counts stay until the next injector resets them.
    armed.store(false);
}

bool AllocFailureInjector::Fired() const
{
    return fired.load();
}

std::size_t AllocFailureInjector::Seen() const
{
    return seen.load();
}

} // namespace qrixtest

void *operator new(std::size_t size)
{
    return AllocateOrThrow(size);
}
// Goes to the helper directly rather than through the single-object form, so an array counts as
// one allocation.
void *operator new[](std::size_t size)
{
    return AllocateOrThrow(size);
}
// Calls the helper that does not throw, so a refusal reaches the caller as null.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return Allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return Allocate(size);
}
void *operator new(std::size_t size, std::align_val_t alignment)
{
    return AllocateAlignedOrThrow(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment)
{
    return AllocateAlignedOrThrow(size, alignment);
}
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return AllocateAligned(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    return AllocateAligned(size, alignment);
}

// None of the delete forms touches the counters, and free accepts null, as delete must.
void operator delete(void *memory) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory) noexcept
{
    std::free(memory);
}
// free finds the size itself, so the one passed is ignored.
void operator delete(void *memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, std::size_t) noexcept
{
    std::free(memory);
}
// The language calls this form when a constructor throws after a nothrow new.
void operator delete(void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}
// Memory from posix_memalign is released with plain free, so the alignment is not needed.
void operator delete(void *memory, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete(void *memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete(void *memory, std::align_val_t, const std::nothrow_t &) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, std::align_val_t, const std::nothrow_t &) noexcept
{
    std::free(memory);
}
