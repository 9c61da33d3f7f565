/*
 * Timestamps benchmark phases in monotonic seconds and reduces repeated rates to a median.
 */
#include "bench_clock.h"

#include <stdlib.h>
#include <time.h>

double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

double median(double* values, int count) {
    qsort(values, (size_t)count, sizeof *values, by_value);
    /* An even count averages the two middle values: 1, 2, 4, 9 gives 3. */
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}
