// tallowmere-call and tallowmere as installed on the path: a small, statically
// linked program that sets the allocator's huge-page setting (which only takes
// effect when a program starts) and hands its arguments unchanged to the
// worker: the one that runs the command (call_main.cpp; of its two builds the
// one the command needs, see call_route.hpp), or the program itself (main.cpp,
// built as tallowmere-app). Starting the worker with the setting
// already there spares it a restart of its own, and with it a second load of
// all its libraries (half a second for the program's GTK and WebKit).
//
// The worker lies beside this program (the build folder) or in the private
// program folder of an installation, found from where this program lies.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "shell/call_route.hpp"
#include "shell/own_folder.hpp"
#include "util/huge_pages.hpp"

#ifndef TM_CALL_WORKER_NAME
#define TM_CALL_WORKER_NAME "tallowmere-call-worker"
#endif
#ifndef TM_LAUNCHER_NAME
#define TM_LAUNCHER_NAME "tallowmere-call"
#endif
#ifndef TM_CALL_WORKER_FROM_BINDIR
#define TM_CALL_WORKER_FROM_BINDIR "../libexec/tallowmere"
#endif

int main(int argc, char** argv) {
    (void)argc;
#ifdef TM_LAUNCHER_FOR_SELF
    // The program starts the web engine's helpers: they get the caller's own setting.
    tallow::request_huge_page_malloc_for_self();
#else
    tallow::request_huge_page_malloc();
#endif
    std::string name = TM_CALL_WORKER_NAME;
#ifdef TM_CALL_NET_WORKER_NAME
    if (tallow::call_goes_to_net_worker(argc, argv)) name = TM_CALL_NET_WORKER_NAME;
#endif
    const std::string folder = tallow::own_folder(argv[0]);
    const std::string candidates[] = {
        folder + name,
        folder + TM_CALL_WORKER_FROM_BINDIR "/" + name,
    };
    int err = ENOENT;
    if (folder.starts_with('/')) {  // never a worker relative to the current folder
        for (const std::string& worker : candidates) {
            ::execv(worker.c_str(), argv);
            if (errno != ENOENT) {
                err = errno;
                break;
            }
        }
    }
    std::fprintf(stderr, TM_LAUNCHER_NAME ": cannot start %s: %s\n", name.c_str(), std::strerror(err));
    return 127;
}
