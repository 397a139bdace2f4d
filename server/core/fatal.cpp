#include "server/core/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "platform/rpc/rpc_server.h"

void fatal_assert(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "orvsrv32: Assertion failed: %s, file %s, line %d\n", condition, file, line);
    std::fflush(stderr);
    // rpcbind keeps a registration until someone removes it; abort() runs no exit handler.
    platform::rpc::withdraw_registrations();
    std::abort();
}
