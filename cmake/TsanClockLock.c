// Linked into the test programs of the ThreadSanitizer build only. std::timed_mutex waits with
// glibc's pthread_mutex_clocklock, which the ThreadSanitizer runtime of GCC 12 does not
// intercept, so it never saw those locks taken and reported the data they guard as raced. This
// definition takes precedence over glibc's and waits with pthread_mutex_timedlock, which the
// runtime does intercept, with the deadline carried over to the real-time clock.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* at) {
  if (clock == CLOCK_REALTIME) {
    return pthread_mutex_timedlock(mutex, at);
  }
  struct timespec now_clock;
  struct timespec now_real;
  if (clock_gettime(clock, &now_clock) != 0 || clock_gettime(CLOCK_REALTIME, &now_real) != 0) {
    return EINVAL;
  }
  long long left_ns = (long long)(at->tv_sec - now_clock.tv_sec) * 1000000000LL +
                      (at->tv_nsec - now_clock.tv_nsec);
  if (left_ns < 0) {
    left_ns = 0;
  }
  long long real_ns = (long long)now_real.tv_nsec + left_ns % 1000000000LL;
  struct timespec deadline;
  deadline.tv_sec = now_real.tv_sec + (time_t)(left_ns / 1000000000LL) + (time_t)(real_ns / 1000000000LL);
  deadline.tv_nsec = (long)(real_ns % 1000000000LL);
  return pthread_mutex_timedlock(mutex, &deadline);
}
