/* A C host that starts the core, asks it to log in and exits after the given
 * number of milliseconds, while the login is still under way: the exit must
 * stop the core cleanly. Used by the core's tests. */
#include "core/vo.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static atomic_int got_state = 0; /* set on a core thread, read here */

static void on_text(const char *json) {
  if (strncmp(json, "{\"type\":\"event\",\"event\":\"state\"", 31) == 0) atomic_store(&got_state, 1);
}

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000 * 1000};
  nanosleep(&ts, NULL);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s DATA_DIR DELAY_MS\n", argv[0]);
    return 2;
  }
  mkdir(argv[1], 0700);
  VoStart(argv[1], on_text);
  /* The login is sent once the core has started, so that it is running when the exit comes. */
  for (int i = 0; i < 6000 && !atomic_load(&got_state); i++) pause_ms(10);
  if (!atomic_load(&got_state)) {
    fprintf(stderr, "no state event from the core\n");
    return 1;
  }
  VoRequest("{\"id\":1,\"method\":\"login\",\"params\":{\"cookies\":{\"c_user\":\"42\",\"xs\":\"x\",\"datr\":\"d\"}}}");
  pause_ms(atol(argv[2]));
  return 0;
}
