// How the process's heap gives memory back to the system.
#pragma once

namespace base {

/// Sets the allocator up once, at start: blocks of 128 KiB and more get mappings of
/// their own, which go back to the system as they are freed, and the free top of a heap
/// beyond 1 MiB goes back as soon as a large free leaves it.
void TuneAllocator();

/// Hands every whole free page of the heaps back to the system, and the free top of the
/// calling thread's heap beyond 1 MiB: what a burst of connections on this thread left
/// behind, where freeing alone may keep it. Costs a walk over the free blocks: for quiet
/// moments, not for every request.
void GiveMemoryBack();

}  // namespace base
