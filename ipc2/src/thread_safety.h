// Locks the compiler checks, inside the runtime: the short names of the
// attributes of ipc2/thread_annotations.h (IPC2_GUARDED_BY is GUARDED_BY
// here), and its Mutex, MutexLock and UniqueLock.
#pragma once

#include "ipc2/thread_annotations.h"

#define CAPABILITY(x) IPC2_CAPABILITY(x)
#define SCOPED_CAPABILITY IPC2_SCOPED_CAPABILITY
#define GUARDED_BY(x) IPC2_GUARDED_BY(x)
#define PT_GUARDED_BY(x) IPC2_PT_GUARDED_BY(x)
#define ACQUIRED_AFTER(...) IPC2_ACQUIRED_AFTER(__VA_ARGS__)
#define ACQUIRED_BEFORE(...) IPC2_ACQUIRED_BEFORE(__VA_ARGS__)
#define REQUIRES(...) IPC2_REQUIRES(__VA_ARGS__)
#define EXCLUDES(...) IPC2_EXCLUDES(__VA_ARGS__)
#define ACQUIRE(...) IPC2_ACQUIRE(__VA_ARGS__)
#define RELEASE(...) IPC2_RELEASE(__VA_ARGS__)
#define TRY_ACQUIRE(...) IPC2_TRY_ACQUIRE(__VA_ARGS__)
#define RETURN_CAPABILITY(x) IPC2_RETURN_CAPABILITY(x)
#define NO_THREAD_SAFETY_ANALYSIS IPC2_NO_THREAD_SAFETY_ANALYSIS
