/*
 * myth_test_alloc.h: reroutes the plug-in's allocations in its test build.
 *
 * With MYTH_TEST_ALLOC defined, myth_common.h includes this header after the system
 * headers and before the host's, so every malloc-family call of the plug-in's
 * units (and of the host's inline routines they compile, such as the URL
 * split) goes to the host core's counting allocator, which a test can make
 * fail at the Nth call. free is not rerouted: the test allocator hands out
 * ordinary heap blocks. This header does not include the host's private
 * header; it declares the few functions it needs itself.
 */
#ifndef MYTH_TEST_ALLOC_H
#define MYTH_TEST_ALLOC_H

#include <stdarg.h>
#include <stddef.h>

extern "C" {
void *zh_test_malloc(size_t);
void *zh_test_calloc(size_t, size_t);
void *zh_test_realloc(void *, size_t);
char *zh_test_strdup(const char *);
char *zh_test_strndup(const char *, size_t);
int zh_test_asprintf(char **, const char *, ...) __attribute__((format(printf, 2, 3)));
int zh_test_vasprintf(char **, const char *, va_list) __attribute__((format(printf, 2, 0)));
}

#define malloc zh_test_malloc
#define calloc zh_test_calloc
#define realloc zh_test_realloc
#define strdup zh_test_strdup
#define strndup zh_test_strndup
#define asprintf zh_test_asprintf
#define vasprintf zh_test_vasprintf

#endif
