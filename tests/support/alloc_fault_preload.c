/* A malloc that fails on request, for a whole program: loaded with
 * LD_PRELOAD, it takes every call of malloc, calloc, realloc and the aligned
 * forms, counts them from the first one, and fails the chosen one with
 * ENOMEM. Everything else goes to glibc's own allocator.
 *
 *   QUILL_FAIL_ALLOC_AT=N       the Nth allocation (from 1) fails; 0 or unset: none
 *   QUILL_FAIL_ALLOC_FROM_ON=1  every allocation from the Nth on fails too
 *   QUILL_ALLOC_COUNT_FILE=PATH at exit, writes "ALLOCATIONS FAILED\n" there
 *
 * A program that ends without running its exit handlers (_exit, a signal)
 * writes no count. Built for glibc: it forwards to __libc_malloc and its
 * siblings, so it never calls dlsym (which allocates). Not for programs built
 * with a sanitizer, whose allocator owns malloc. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

static uint64_t fail_at; /* 0: nothing fails */
static int fail_from_on;
static int configured;
static uint64_t allocations;
static uint64_t failures;

static uint64_t parse_count(const char* text) {
  uint64_t value = 0;
  if (text == NULL) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (uint64_t)(*text - '0');
  return value;
}

/* getenv reads the environment in place: nothing here allocates. The first
 * allocations of a process come from one thread, before any other exists. */
static void configure(void) {
  if (configured) return;
  fail_at = parse_count(getenv("QUILL_FAIL_ALLOC_AT"));
  const char* from_on = getenv("QUILL_FAIL_ALLOC_FROM_ON");
  fail_from_on = from_on != NULL && from_on[0] == '1';
  configured = 1;
}

/* Counts one allocation; true when it is to fail. */
static int fails_now(void) {
  configure();
  const uint64_t nth = __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
  if (fail_at == 0 || nth < fail_at || (nth > fail_at && !fail_from_on)) return 0;
  __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return fails_now() ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return fails_now() ? NULL : __libc_calloc(count, size); }

void* realloc(void* pointer, size_t size) {
  if (pointer != NULL && size == 0) return __libc_realloc(pointer, 0); /* a release */
  return fails_now() ? NULL : __libc_realloc(pointer, size);
}

void* reallocarray(void* pointer, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(pointer, count * size);
}

void free(void* pointer) { __libc_free(pointer); }

void* memalign(size_t alignment, size_t size) {
  return fails_now() ? NULL : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = memalign(alignment, size);
  if (pointer == NULL) return ENOMEM;
  *out = pointer;
  return 0;
}

void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

void* pvalloc(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return memalign(page, (size + page - 1) / page * page);
}

/* Writes `value` in decimal at `out`; gives the number of digits. */
static size_t format_count(uint64_t value, char* out) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

__attribute__((destructor)) static void write_count(void) {
  const char* path = getenv("QUILL_ALLOC_COUNT_FILE");
  if (path == NULL || path[0] == '\0') return;
  char text[64];
  size_t length = format_count(__atomic_load_n(&allocations, __ATOMIC_RELAXED), text);
  text[length++] = ' ';
  length += format_count(__atomic_load_n(&failures, __ATOMIC_RELAXED), text + length);
  text[length++] = '\n';
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = write(fd, text, length);
  (void)written;
  close(fd);
}
