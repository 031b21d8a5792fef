/* SPDX-License-Identifier: MIT */
/* A process that holds two copies of the library: libvarniqerr-6.so, which this program links,
 * and the static archive inside the plugin it loads with dlopen (argv[1]). Linked with
 * -Wl,--exclude-libs,libvarniqerr.a (argv[2] "own"), the plugin's copy is its own: each copy
 * keeps the name it was given. Without it (argv[2] "shared"), the plugin exports the three names
 * too, and its calls bind to the first definition in the process, the program's
 * libvarniqerr-6.so: one copy serves both, with one name. Either way lines from both copies
 * arrive whole, also from threads printing at once and from a forked child. Failures are
 * reported on stdout; the exit status is the number of failed cases. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <varniq/library_error.h>

static void (*plugin_name)(const char *);
static void (*plugin_print)(const char *);
static int failures;

static void fail(const char *what, const char *why) {
  printf("FAILED %s: %s\n", what, why);
  ++failures;
}

/* count bytes of filler, '0' to '9' over and over from seed; terminated. */
static char *filler(size_t count, unsigned seed) {
  char *s = malloc(count + 1);
  if (s == NULL) abort();
  for (size_t i = 0; i < count; ++i) s[i] = (char)('0' + (i + seed) % 10);
  s[count] = '\0';
  return s;
}

/* Reads all of fd into a terminated string; its length in *length. */
static char *read_all(int fd, size_t *length) {
  size_t room = 65536, used = 0;
  char *bytes = malloc(room);
  ssize_t n;
  if (bytes == NULL) abort();
  while ((n = read(fd, bytes + used, room - used - 1)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abort();
    used += (size_t)n;
    if (room - used < 4096 && (bytes = realloc(bytes, room *= 2)) == NULL) abort();
  }
  bytes[used] = '\0';
  *length = used;
  return bytes;
}

/* Names each copy, prints from both, then from both in a forked child; fd 2 is a temporary
 * file, compared at the end with what the mode expects. */
static void names_and_fork(int own) {
  const char *plugin_head = "plugin: ERROR: ", *host_head = own ? "host: ERROR: " : plugin_head;
  char *long_message = filler(10000, 3);
  FILE *file = tmpfile();
  int saved = dup(2);
  if (file == NULL || saved < 0) abort();
  fflush(stderr);
  dup2(fileno(file), 2);
  VARNIQ_errorProg("host");
  plugin_name("plugin");
  VARNIQ_errorPrint("%s", "from the shared library");
  plugin_print("from the archive");
  VARNIQ_errorPrint("%s", long_message);
  plugin_print(long_message);
  pid_t child = fork();
  if (child == 0) {
    VARNIQ_errorPrint("%s", "child, shared library");
    plugin_print("child, archive");
    _exit(0);
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child || status != 0) fail("fork", "no child");
  VARNIQ_errorProg(NULL);
  plugin_name(NULL);
  dup2(saved, 2);
  close(saved);

  size_t size = 4 * 32 + 2 * 10000 + 200, length;
  char *expected = malloc(size);
  if (expected == NULL) abort();
  snprintf(expected, size,
           "%sfrom the shared library\n%sfrom the archive\n%s%s\n%s%s\n"
           "%schild, shared library\n%schild, archive\n",
           host_head, plugin_head, host_head, long_message, plugin_head, long_message, host_head,
           plugin_head);
  rewind(file);
  char *got = read_all(fileno(file), &length);
  if (strcmp(got, expected) != 0) {
    size_t at = 0;
    while (got[at] == expected[at]) ++at;
    printf(
        "FAILED names: first difference at byte %zu\n  expected: \"%.60s\"\n  got:      "
        "\"%.60s\"\n",
        at, expected + at, got + at);
    ++failures;
  }
  free(got);
  free(expected);
  free(long_message);
  fclose(file);
}

/* One thread for each copy prints at once into one pipe: every line arrives whole, once and in
 * its thread's order. Lengths run from short to 4000 bytes, with a 10,000-byte line now and
 * then, which each copy builds in its own 64 KiB buffer. */
enum { LINES = 300 };

static size_t message_length(unsigned thread, unsigned index) {
  return index % 50 == 49 ? 10000 : 10 + (thread * 977 + index * 7919) % 4000;
}

static char *message(unsigned thread, unsigned index) {
  char *text = filler(message_length(thread, index), thread + index);
  char head[32];
  int n = snprintf(head, sizeof head, "t%u i%u ", thread, index);
  memcpy(text, head, (size_t)n);
  return text;
}

static void *print_lines(void *arg) {
  unsigned thread = (unsigned)(size_t)arg;
  for (unsigned i = 0; i < LINES; ++i) {
    char *text = message(thread, i);
    if (thread == 0) {
      VARNIQ_errorPrint("%s", text);
    } else {
      plugin_print(text);
    }
    free(text);
  }
  return NULL;
}

struct reader {
  int fd;
  char *bytes;
  size_t length;
};

static void *read_pipe(void *arg) {
  struct reader *r = arg;
  r->bytes = read_all(r->fd, &r->length);
  return NULL;
}

static void threads_of_both_copies(void) {
  int fds[2], saved = dup(2);
  if (pipe(fds) != 0 || saved < 0) abort();
  struct reader r = {fds[0], NULL, 0};
  pthread_t read_thread, printers[2];
  if (pthread_create(&read_thread, NULL, read_pipe, &r) != 0) abort();
  fflush(stderr);
  dup2(fds[1], 2);
  close(fds[1]);
  for (unsigned t = 0; t < 2; ++t) {
    if (pthread_create(&printers[t], NULL, print_lines, (void *)(size_t)t) != 0) abort();
  }
  for (unsigned t = 0; t < 2; ++t) pthread_join(printers[t], NULL);
  dup2(saved, 2); /* the pipe's last writer is gone: the reader sees its end */
  close(saved);
  pthread_join(read_thread, NULL);
  close(fds[0]);

  unsigned next[2] = {0, 0}, lines = 0;
  const size_t head = sizeof "ERROR: " - 1;
  for (char *line = r.bytes, *end = r.bytes + r.length; line < end; ++lines) {
    char *newline = memchr(line, '\n', (size_t)(end - line));
    unsigned thread, index;
    if (newline == NULL || strncmp(line, "ERROR: ", head) != 0 ||
        sscanf(line + head, "t%u i%u ", &thread, &index) != 2 || thread > 1 ||
        index != next[thread]) {
      printf("FAILED threads: line %u is not the next of its thread: \"%.40s\"\n", lines, line);
      ++failures;
      break;
    }
    char *text = message(thread, index);
    size_t length = strlen(text);
    if ((size_t)(newline - line) != head + length || memcmp(line + head, text, length) != 0) {
      printf("FAILED threads: line %u (t%u i%u) is not whole\n", lines, thread, index);
      ++failures;
      free(text);
      break;
    }
    free(text);
    ++next[thread];
    line = newline + 1;
  }
  if (failures == 0 && lines != 2 * LINES) fail("threads", "lines are missing");
  free(r.bytes);
}

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[2], "own") != 0 && strcmp(argv[2], "shared") != 0)) {
    printf("usage: %s PLUGIN own|shared\n", argv[0]);
    return 64;
  }
  alarm(120); /* a hang ends the test */
  void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) return printf("FAILED: %s\n", dlerror()), 1;
  void *name = dlsym(plugin, "two_copies_name"), *print = dlsym(plugin, "two_copies_print");
  if (name == NULL || print == NULL) return printf("FAILED: the plugin lacks its functions\n"), 1;
  memcpy(&plugin_name, &name, sizeof name); /* POSIX allows it */
  memcpy(&plugin_print, &print, sizeof print);
  names_and_fork(strcmp(argv[2], "own") == 0);
  threads_of_both_copies();
  if (failures == 0) printf("all cases passed\n");
  return failures;
}
