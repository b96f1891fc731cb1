/** \file
 * Platform core library: per-thread error state, string lists, a program runner and the volume
 * lookup. C linkage; every function is safe to call from any thread. */
#ifndef QRIX_PLATFORM_CORE_H
#define QRIX_PLATFORM_CORE_H

/** Default visibility on both sides, so that the symbols stay visible to consumers built with
 * hidden visibility too. */
#define QXC_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/** Error codes. The platform itself sets only QXC_ERR_INVALID_ARG and QXC_ERR_NO_MEMORY; the rest
 * are set by the libraries built on it. */
enum {
    QXC_ERR_NONE = 0x0000,         /**< no error: the state of a thread that never had one */
    QXC_ERR_NOT_FOUND = 0x0700,    /**< a path or source to be examined does not exist */
    QXC_ERR_EXISTS = 0x0800,       /**< the destination exists and may not be overwritten */
    QXC_ERR_NO_MEMORY = 0x0C00,    /**< memory ran out inside the platform library */
    QXC_ERR_INVALID_ARG = 0x0D00,  /**< empty, not absolute, out of range, or a bad stream */
    QXC_ERR_ENV_EXISTS = 0x2100,   /**< the environment variable is set, overwriting refused */
    QXC_ERR_STAT = 0x2700,         /**< examining a file failed */
    QXC_ERR_CHANGE_ATTR = 0x2A00,  /**< changing owner or mode, or reading a link, failed */
    QXC_ERR_COPY = 0x3B00,         /**< the copy program failed */
    QXC_ERR_BAD_I18N_KEY = 0x4000, /**< malformed i18n key */
    QXC_ERR_NO_TOP_DIR = 0xA100,   /**< the top directory does not exist */
    QXC_ERR_BAD_PATH = 0xBE00,     /**< unresolvable, outside the top directory, or unreplaceable */
    QXC_ERR_IS_DIR = 0xE700,       /**< the destination is a directory */
    QXC_ERR_IO = 0x0500,           /**< reading, writing or syncing a file's data failed */
    QXC_ERR_RACE = 0x0B00,         /**< the tree kept changing during a lookup; retries ran out */
    QXC_ERR_CREATE = 0x1100,       /**< creating an entry (file, link, directory) failed */
    QXC_ERR_REPLACE = 0x1200,      /**< putting an entry in place, or removing one, failed */
    QXC_ERR_NOT_DIR = 0x1400,      /**< a component on the way is not a directory */
    QXC_ERR_PLUGIN_LOAD = 0x5000,  /**< the plugin's shared object cannot be loaded */
    QXC_ERR_PLUGIN_ENTRY = 0x5100, /**< the plugin lacks an entry point, or made no worker */
    QXC_ERR_PLUGIN_ABI = 0x5200,   /**< the plugin was built for another ABI major */
    QXC_ERR_PLUGIN_TRUST = 0x5300, /**< not only root or the effective user can change the plugin */
    QXC_ERR_DENIED = 0x1300,       /**< the system refused the change for lack of rights */
    QXC_ERR_CORRUPT = 0x6000,  /**< the package file is damaged, no package, or fails its sums */
    QXC_ERR_CONFLICT = 0x6100, /**< the path belongs to another installed package */
    QXC_ERR_BUSY = 0x6200,     /**< another process has the package database open */
    QXC_ERR_UNTRUSTED = 0x6300 /**< others than root or the effective user could have written it */
};

/* ---- Error state, held per thread ---- */

/* The error state is meaningful only right after a call returned false (or null, or -1): success
 * never clears it, so a code read after a successful call is whatever failed earlier in the
 * thread. */

/** Makes (code, file, line) this thread's error state; `file` is copied (up to 255 bytes), a null
 * `file` reads back as "". Returns `code`. */
QXC_API int QXCErrSetEx(int code, const char *file, int line);
/** This thread's last error code; 0 when it never had one. Meaningful only right after a call
 * returned false: success never clears it. */
QXC_API int QXCErrGet(void);
/** The source file name of this thread's last error; "" when it never had one. Valid until the
 * thread's next QXCErrSetEx. */
QXC_API const char *QXCErrorGetFile(void);
/** The line of this thread's last error; 0 when it never had one. */
QXC_API int QXCErrorGetLine(void);
/** A short English text for `code` (one of the constants above); "unknown error" otherwise. */
QXC_API const char *QXCErrText(int code);
/** The constant's name for `code` ("QXC_ERR_NOT_FOUND"); "QXC_ERR_UNKNOWN" otherwise. */
QXC_API const char *QXCErrName(int code);

/* ---- String lists ---- */

/** An opaque list of NUL-terminated strings, made by QXCSzListAlloc or QXCStrSep. */
typedef struct QXCSzList QXCSzList;

/** A new, empty list; `size` is a capacity hint, which this implementation does not need (each
 * split allocates exactly the pieces it finds) but checks. Returns null, with QXC_ERR_INVALID_ARG
 * for a negative size or QXC_ERR_NO_MEMORY, on failure. */
QXC_API QXCSzList *QXCSzListAlloc(int size);
/** Splits `text` at every byte found in `separators` and makes the pieces the content of *list,
 * in order; adjacent separators and a separator at either end give empty pieces, so n separators
 * give n + 1 pieces. A null *list is replaced by a new list. Returns the number of pieces, or -1
 * with QXC_ERR_INVALID_ARG (a null argument) or QXC_ERR_NO_MEMORY; *list is then unchanged. */
QXC_API int QXCStrSep(const char *text, const char *separators, QXCSzList **list);
/** Piece `index` (from 0) of `list`, NUL-terminated and valid until the list is split again or
 * freed; null for a null list or an index out of range. */
QXC_API const char *QXCSzListGet(QXCSzList *list, int index);
/** Releases `list` and its pieces; a null list does nothing. */
QXC_API void QXCSzListFree(QXCSzList *list);

/* ---- Program runner ---- */

/** Flags of QXCExecl/QXCExecv. 0xBB, the word the package utilities pass, is
 * NO_SEARCH | NEW_SESSION | CLEAN_ENV | RESET_SIGNALS | STDOUT_NULL | STDIN_NULL: the program named
 * by its absolute path, in a session of its own (out of reach of a terminal's job control, so
 * neither ^C nor a stopped terminal can halt it mid-copy), with a fixed environment, default
 * signal handling, no input and no chatter on standard output; its error messages still reach
 * standard error. Bits 0x04 and 0x40 are defined below; all others are reserved and ignored. */
enum {
    QXC_EXEC_STDIN_NULL = 0x01,    /**< standard input from /dev/null */
    QXC_EXEC_STDOUT_NULL = 0x02,   /**< standard output to /dev/null */
    QXC_EXEC_STDERR_NULL = 0x04,   /**< standard error to /dev/null */
    QXC_EXEC_RESET_SIGNALS = 0x08, /**< empty signal mask, default dispositions */
    QXC_EXEC_CLEAN_ENV = 0x10, /**< environment "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C" */
    QXC_EXEC_NEW_SESSION = 0x20, /**< a new session, without a controlling terminal */
    QXC_EXEC_KEEP_ENV = 0x40,    /**< overrides CLEAN_ENV: the caller's environment */
    QXC_EXEC_NO_SEARCH = 0x80    /**< `path` as given; without it a name without '/' is searched */
};

/** Runs `path` with the arguments that follow `flags`, ending with (char *)NULL (a call without it
 * draws the compiler's "missing sentinel" warning, -Wformat); the program's argv[0] is `path`.
 * Started directly (no shell) with posix_spawn, so the cost does not grow with the caller's memory;
 * the child gets no descriptor of the caller beyond 0, 1 and 2. Waits for it and returns 0 only
 * when it exited normally with status 0; otherwise its exit status, 128 plus the signal number that
 * ended it, or -1 when it could not be started (errno set). When the caller ignores SIGCHLD
 * (SIG_IGN or SA_NOCLDWAIT), the status cannot be learnt: the program is not started, and -1 with
 * errno ECHILD is returned (also when SIGCHLD becomes ignored while the program runs). Sets no
 * error. */
QXC_API int QXCExecl(const char *path, int flags, ...) __attribute__((sentinel));
/** As QXCExecl, with the arguments (argv[1] onward) in a null-terminated array. */
QXC_API int QXCExecv(const char *path, int flags, const char *const args[]);

/* ---- Volume lookup ---- */

/** The size of the area that VolumePathParseEx writes, its NUL byte included. */
#define QXC_VOLUME_PATH_MAX 132

/** Writes into `volume` (QXC_VOLUME_PATH_MAX bytes) the mount point of the filesystem holding
 * `path` (a final symbolic link followed; bind mounts and stacked mounts as the kernel sees them)
 * as a NUL-terminated string. Returns 0 on success; -1 with errno set when the path does not
 * exist (ENOENT), its mount is not found, the mount point does not fit (ENAMETOOLONG), or the
 * kernel reports no mount ID (ENOSYS, before Linux 5.8); the area is then unchanged. Sets no
 * error. */
QXC_API int VolumePathParseEx(const char *path, char *volume);

#ifdef __cplusplus
}
#endif

#endif /* QRIX_PLATFORM_CORE_H */
