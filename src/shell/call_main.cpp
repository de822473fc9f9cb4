// tallowmere-call COMMAND 'JSON': runs one command through the dispatcher and
// prints the reply. Filled in with the command frame.
#include <cstdio>

int main(int argc, char** argv) {
    std::fputs("{\"ok\":false,\"error\":\"not built yet\"}\n", stdout);
    return 1;
}
