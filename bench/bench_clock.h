/* Timing helpers every benchmark client shares. */
#ifndef VANTRY_BENCH_CLOCK_H
#define VANTRY_BENCH_CLOCK_H

double now_seconds(void);                     /* a monotonic clock */
double median(double* values, int count);     /* sorts values */

#endif
