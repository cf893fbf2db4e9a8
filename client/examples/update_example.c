/* A whole update through the client library's C interface. Built with the project and, by
 * the consumer test, against the installed library alone:
 *
 *   cc update_example.c $(pkg-config --cflags --libs mirelo-update-client)
 *
 * Arguments as for update_example.cc:
 *   update_example_c HELPER PARENT EXECUTABLE update|update-at-quit ARCHIVE VERSION
 *   update_example_c HELPER PARENT EXECUTABLE confirm VERSION
 *   update_example_c HELPER PARENT EXECUTABLE events */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mirelo/update_client_c.h>

static int report(const char* what, const mirelo_error* error) {
  fprintf(stderr, "%s: %s (status %d, errno %d)\n", what, error->message, (int)error->status, error->system_errno);
  return 1;
}

/* Called about ten times a second while the preparation runs: an application moves a
 * progress indicator here (on the worker thread: hand it to the user-interface thread). */
static void show_progress(void* data, unsigned long long elapsed_ms) {
  (void)data;
  if (elapsed_ms >= 1000 && elapsed_ms % 1000 < 100) fprintf(stderr, "preparing: %llu s\n", elapsed_ms / 1000);
}

static int update(mirelo_client* client, const char* executable, const char* archive, const char* version,
                  int at_quit) {
  mirelo_error error;
  char job[MIRELO_PATH_SIZE], session_directory[MIRELO_PATH_SIZE], tag[256];
  mirelo_prepare_outcome prepared;
  mirelo_install_outcome started;
  /* Result structs start with their size too: the library writes only within it. */
  mirelo_failure failure = {.size = sizeof failure};
  mirelo_session* session = NULL;

  if (mirelo_client_set_up(client, executable, &error) != MIRELO_OK) return report("set-up", &error);
  if (mirelo_client_create_work_directory(client, "prepare", job, sizeof job, &error) != MIRELO_OK) {
    return report("work directory", &error);
  }
  snprintf(tag, sizeof tag, "example-%s", version);
  /* Options structs start with their size, so that a later library can add members. */
  mirelo_prepare_options what = {.size = sizeof what};
  what.archive = archive;
  what.executable = executable;
  what.version = version;
  what.tag = tag;
  what.progress = show_progress;
  /* Blocks: an application calls it from a worker thread. */
  if (mirelo_client_prepare(client, job, &what, &prepared, &failure, &error) != MIRELO_OK) {
    return report("prepare", &error);
  }
  if (prepared != MIRELO_PREPARED) {
    /* failure.code is what to act on (MIRELO_FAILURE_NO_SPACE: free some space and try again;
     * MIRELO_FAILURE_INVALID_ARCHIVE: download again; ...); the texts are for people. */
    fprintf(stderr, "The update was not prepared (%s): %s%s%s\n", failure.recorded ? failure.code_name : "-",
            failure.recorded ? failure.reason : "no reason recorded", failure.detail[0] ? ": " : "", failure.detail);
    return 1;
  }

  if (mirelo_client_create_work_directory(client, "install", session_directory, sizeof session_directory, &error) !=
      MIRELO_OK) {
    return report("work directory", &error);
  }
  mirelo_install_options how = {.size = sizeof how};
  how.archive = archive;
  how.executable = executable;
  how.version = version;
  how.pid = getpid();
  how.prepared = job; /* the session adopts what was prepared */
  how.ready_limit_ms = 600000;
  how.at_quit = at_quit; /* 1: no window, no relaunch; the new version confirms at its next start */
  if (mirelo_client_install(client, session_directory, &how, &started, &failure, &session, &error) != MIRELO_OK) {
    return report("install", &error);
  }
  if (started != MIRELO_INSTALL_READY) {
    fprintf(stderr, "The update session did not start (outcome %d): %s\n", (int)started, failure.reason);
    return 1;
  }
  if (mirelo_session_announce_installing(session, &error) != MIRELO_OK) {
    mirelo_session_free(session);
    return report("announce", &error);
  }
  printf("%s\n", mirelo_session_directory(session));
  mirelo_session_free(session);
  return 0; /* quit at once: the session is waiting for this process to end */
}

static int confirm(mirelo_client* client, const char* executable, const char* version) {
  mirelo_error error;
  int confirmed = 0;
  if (mirelo_client_confirm_startup(client, executable, version, &confirmed, &error) != MIRELO_OK) {
    return report("confirm", &error);
  }
  /* After an install at quit no session waits any more: the call confirms the ended session
   * that installed this version (1), and the previous version goes unless it was kept. */
  printf(confirmed ? "confirmed the update to %s\n" : "no update to %s waits for its start\n", version);
  /* Finished work directories go, with the staging folders their records named. */
  mirelo_clean_report* cleaned = NULL;
  if (mirelo_client_clean_report(client, NULL, 0, &cleaned, &error) != MIRELO_OK) return report("clean", &error);
  for (size_t i = 0; i < mirelo_clean_report_count(cleaned, MIRELO_CLEAN_STAGING); ++i) {
    printf("removed %s\n", mirelo_clean_report_path(cleaned, MIRELO_CLEAN_STAGING, i));
  }
  mirelo_clean_report_free(cleaned);
  return 0;
}

/* The launcher event log, one line per event. An application that reads it again later keeps
 * the cursor (mirelo_event_list_cursor) and passes it back, to get only what was logged since. */
static int events(mirelo_client* client) {
  mirelo_error error;
  mirelo_event_cursor since = {{0}};
  mirelo_event_list* log = NULL;
  size_t i;
  if (mirelo_client_events(client, &since, &log, &error) != MIRELO_OK) return report("events", &error);
  for (i = 0; i < mirelo_event_list_count(log); ++i) {
    mirelo_event event = {.size = sizeof event};
    if (mirelo_event_list_get(log, i, &event, &error) != MIRELO_OK) {
      mirelo_event_list_free(log);
      return report("events", &error);
    }
    printf("%s %s %s%s%s\n", event.at, event.outcome, event.stage, event.has_version ? " " : "", event.version);
  }
  mirelo_event_list_cursor(log, &since);
  mirelo_event_list_free(log);
  return 0;
}

int main(int argc, char** argv) {
  mirelo_client* client = NULL;
  mirelo_error error;
  int code;
  const int at_quit = argc == 7 && strcmp(argv[4], "update-at-quit") == 0;
  const int updating = at_quit || (argc == 7 && strcmp(argv[4], "update") == 0);
  const int confirming = argc == 6 && strcmp(argv[4], "confirm") == 0;
  const int listing = argc == 5 && strcmp(argv[4], "events") == 0;
  if (!updating && !confirming && !listing) {
    fprintf(stderr,
            "usage: update_example_c HELPER PARENT EXECUTABLE update|update-at-quit ARCHIVE VERSION\n"
            "       update_example_c HELPER PARENT EXECUTABLE confirm VERSION\n"
            "       update_example_c HELPER PARENT EXECUTABLE events\n");
    return 2;
  }
  if (mirelo_client_new(argv[1], argv[2], &client, &error) != MIRELO_OK) return report("client", &error);
  if (listing) {
    code = events(client);
  } else {
    code = updating ? update(client, argv[3], argv[5], argv[6], at_quit) : confirm(client, argv[3], argv[5]);
  }
  mirelo_client_free(client);
  return code;
}
