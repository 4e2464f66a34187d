/* Compiled as C: the header must be valid C, and a C host can start the core. */
#include "core/vo.h"

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static atomic_int got_state = 0;  /* set on a core thread, read here */

static void on_text(const char *json) {
  if (strncmp(json, "{\"type\":\"event\",\"event\":\"state\"", 31) == 0) atomic_store(&got_state, 1);
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : "vo_c_test_data";
  mkdir(dir, 0700);
  VoStart(dir, on_text);
  for (int i = 0; i < 1000 && !atomic_load(&got_state); i++) {
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  if (!atomic_load(&got_state)) {
    fprintf(stderr, "no state event from the core\n");
    return 1;
  }
  printf("1 passed, 0 failed\n");
  return 0;
}
