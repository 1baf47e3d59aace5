#pragma once
// Giving freed memory back to the system. glibc keeps what a thread freed in
// that thread's arena for reuse; after a large set of objects is destroyed
// (an editor's project, preview and export buffers, a window's GL context)
// most of it would stay resident though nothing uses it.

namespace orvelle_support {

// Returns the free pages of every malloc arena to the system
// (`malloc_trim(0)`), as a job "orvelle-trim" of the program's owned threads
// (app_workers) so the caller does not wait for it; on the calling thread
// when no thread can be started.
// Call it only once the objects are really destroyed: it frees nothing that
// is still held.
void release_free_memory();

}  // namespace orvelle_support
