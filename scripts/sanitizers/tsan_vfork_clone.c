/* Preloaded into the thread run (scripts/test.sh --sanitize=thread).
 *
 * QProcess starts programs with clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD): the child runs in the
 * parent's memory until it execs. The clone interceptor of gcc 12's ThreadSanitizer treats that as
 * a fork, and both the child (in the shared memory) and the parent undo the one "ignore
 * interceptors" step taken before it: after each start the starting thread's count is one lower,
 * below zero, and from then on ThreadSanitizer skips every interceptor on that thread. It no longer
 * sees that thread's mutex locks, and reports every access to data those locks guard as a race.
 *
 * This clone() turns such a call into fork() (which ThreadSanitizer handles), runs the child
 * function in the child, and opens the pidfd the caller asked for. Any other clone goes to the C
 * library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*clone_fn)(int (*)(void*), void*, int, void*, ...);

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    pid_t* parent_tid = va_arg(ap, pid_t*);
    void* tls = va_arg(ap, void*);
    pid_t* child_tid = va_arg(ap, pid_t*);
    va_end(ap);

    const int vfork_like = CLONE_VM | CLONE_VFORK;
    if ((flags & vfork_like) == vfork_like && !(flags & (CLONE_THREAD | CLONE_SETTLS | CLONE_PARENT_SETTID))) {
        pid_t pid = fork();
        if (pid == 0) _exit(fn(arg));
        if (pid > 0 && (flags & CLONE_PIDFD)) *(int*)parent_tid = (int)syscall(SYS_pidfd_open, pid, 0);
        return pid;
    }
    static clone_fn next;
    if (!next) next = (clone_fn)dlsym(RTLD_NEXT, "clone");
    return next(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
