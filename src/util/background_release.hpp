// Freeing large objects off the path of an answer: what a request built (a
// walk's tables, thousands of scans, open database readers) can take longer to
// free than to use. Handed over here, it is freed on one long-lived thread of
// its own, in the order handed over; the caller goes on at once.
#pragma once

#include <memory>

namespace tallow {

// Drops the caller's reference on the freeing thread; the object goes when its
// last reference does. Freed right here when that thread cannot be started.
void release_in_background(std::shared_ptr<const void> object);

// Starts the freeing thread ahead of the first hand-over, so that a request
// that ends with one does not wait for a thread to start.
void start_background_release();

// With `keep`, what is handed over from then on is kept for the life of the
// process instead, and no freeing thread is started for it: for a process
// that ends once its one request is answered, freeing would only compete with
// the answer and with the process's own end, which returns the memory anyway.
void keep_background_releases(bool keep);

// Waits until everything handed over so far has been dropped. Also done when
// the program ends normally, so that nothing is freed while the program's own
// objects are torn down.
void wait_for_background_releases();

}  // namespace tallow
