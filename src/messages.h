/*
 * The library's messages that a host reads to tell what happened, and the
 * function names they come with: one definition, used by the library that
 * logs them, the host command that reads them and the tests of both. A
 * change here changes all three together; a changed text without a
 * change here breaks the build or a test, never a verdict in silence.
 *
 * Internal: not part of libhxnbdmig.h, not installed, nothing exported.
 * Each text is a string literal, so that it stays a checked printf
 * format for the library and a scanf format for its readers.
 */
#ifndef LIBHXNBDMIG_MESSAGES_H
#define LIBHXNBDMIG_MESSAGES_H

/* The longest message a log callback receives, prefix included, and the
   prefix "nbdmig[CTID] " of every message. */
#define MIG_MESSAGE_MAX 1023
#define MIG_PREFIX_FMT "nbdmig[%u] "

/* ---- function names a message comes with ---- */

/* A line of a program's output, relayed: stderr at error severity. */
#define MIG_FN_READ_SCRIPT "read_script"
/* Starting and judging one program. */
#define MIG_FN_RUNSCRIPT "runscript"
#define MIG_FN_TRANSFER "hxNbdMigTransfer"
#define MIG_FN_SNAPSHOT "do_snapshot"
#define MIG_FN_QUERY_LISTING "read_multidisk"

/* ---- starting one program ---- */

/* The program at this path could not be executed (errno tells why). */
#define MIG_MSG_EXEC_FAILED "execve(%s...) failed"

/* ---- how a program ended: reap_and_judge, the one judge ---- */

/* A program run for its output, named by its path. */
#define MIG_MSG_PROGRAM_FAILED "%s failed, exitcode=%d"
/* Its end could not be waited for, with errno. */
#define MIG_MSG_PROGRAM_WAIT_FAILED "Error in waitpid(): %d"
/* A copy of an additional disk, by its process id, after the root disk. */
#define MIG_MSG_COPY_FAILED "Failed %d, exitcode=%d"
#define MIG_MSG_COPY_WAIT_FAILED "Error in waitpid()"
/* Either, by its process id. */
#define MIG_MSG_PROCESS_SIGNALED "%d process got signal %d"

/* ---- the disk query ---- */

#define MIG_MSG_DIMG_QUERIED                                                   \
    "Additional dimg with UUID: %s and size: %llu successfully queried"

/* ---- the transfer ---- */

#define MIG_MSG_MIGRATION_STARTED "Migration started"
#define MIG_MSG_MIGRATION_FINISHED "Migration finished"
/* The root disk's conversion failed. */
#define MIG_MSG_MIGRATION_FAILED "Migration failed"
/* A copy of an additional disk could not be started. */
#define MIG_MSG_DIMG_START_FAILED "Migration additional dimg failed"
#define MIG_MSG_SNAPSHOT_CREATE_FAILED "Failed to create snapshot"
#define MIG_MSG_SNAPSHOT_DELETE_FAILED "Failed to delete snapshot"

#endif /* LIBHXNBDMIG_MESSAGES_H */
