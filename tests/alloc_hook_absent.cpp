// The allocation counters of seedgrow_alloc_hook.cpp where the counting
// operator new cannot be linked in: ThreadSanitizer's static runtime
// defines operator new itself. active() says so, and the tests that count
// allocations skip.
namespace alloc_hook {

bool active() { return false; }
long made() { return 0; }

}  // namespace alloc_hook
