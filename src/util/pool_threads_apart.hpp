// Where the data-parallel pool's threads start running. A new thread starts
// on the processor of the thread that made it, and the system moves a busy
// thread only once it has stopped being cache-hot: in a process that lives a
// few tens of milliseconds (a listing from the command line) the pool's
// thread and the one that started it took turns on one processor, four
// milliseconds each, while another the process may run on stayed idle.
#pragma once

namespace tallow {

// From now on, each thread of the pool, when it first works in this process,
// is moved once off the processor the process's first thread runs on, to
// another of those it may run on; then it may run on all of them again, as
// before. Nothing changes for a process allowed a single processor, or where
// the system refuses. Every thread that works in the pool, the caller's too,
// also has room made in its allocator arena (make_arena_room). Safe to call
// from any thread, any number of times.
void keep_pool_threads_apart();

// The processor the process's first thread last ran on, from the system's
// status of the process; -1 when it cannot be told.
int first_thread_processor();

}  // namespace tallow
