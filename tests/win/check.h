/* A few lines of test harness for the Windows programs that run under Wine
 * (GoogleTest is not part of the cross toolchain). */
#pragma once
#include <stdio.h>
#include <string.h>

static int g_failures = 0;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);                        \
            g_failures++;                                                                          \
        }                                                                                          \
    } while (0)

#define CHECK_EQ_INT(expected, actual)                                                             \
    do {                                                                                           \
        long e_ = (long)(expected), a_ = (long)(actual);                                           \
        if (e_ != a_) {                                                                            \
            printf("%s:%d: %s: expected %ld, got %ld\n", __FILE__, __LINE__, #actual, e_, a_);     \
            g_failures++;                                                                          \
        }                                                                                          \
    } while (0)

static int check_report(const char* name) {
    if (g_failures)
        printf("%s: %d failure(s)\n", name, g_failures);
    else
        printf("%s: all checks passed\n", name);
    return g_failures ? 1 : 0;
}
