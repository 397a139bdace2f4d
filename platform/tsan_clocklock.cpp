// ThreadSanitizer builds only. GCC 12's libstdc++ takes a timed mutex (server_mutex, the client
// library's API lock) with pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does not
// intercept: it never sees those locks taken, reports each unlock as one of an unlocked mutex and
// misses the order they give. The link sends every such call here instead (--wrap, set in
// CMakeLists.txt), on to pthread_mutex_timedlock, which it does intercept.
#if defined(__SANITIZE_THREAD__)
#include <pthread.h>
#include <time.h>

namespace {

constexpr long long NS = 1000000000LL;

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * NS + t.tv_nsec; }

} // namespace

// The name the linker's --wrap gives the replacement.
extern "C" int __wrap_pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) {
    timespec realtime = *deadline;
    if (clock != CLOCK_REALTIME) {
        timespec now{}, now_realtime{};
        clock_gettime(clock, &now);
        clock_gettime(CLOCK_REALTIME, &now_realtime);
        long long at = nanoseconds(now_realtime) + nanoseconds(*deadline) - nanoseconds(now);
        realtime.tv_sec = static_cast<time_t>(at / NS);
        realtime.tv_nsec = static_cast<long>(at % NS);
    }
    return pthread_mutex_timedlock(mutex, &realtime);
}
#endif
