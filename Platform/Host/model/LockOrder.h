#pragma once

// DESIGN: the order of the host's locks.
//
// A thread that holds a lock of this list takes further locks only from
// lower in the list, never from higher up. Re-entering a lock the thread
// already holds is allowed where the lock is re-entrant (marked "re-entrant").
//
//  1. The synchronisation guard (SyncAll; re-entrant): closing and saving the
//     project from a request thread, held while that thread waits for the UI
//     thread. The work queued to the UI thread never takes it.
//  2. The project life-cycle lock (ProjectLifecycle.cpp; re-entrant): opening,
//     saving and closing a project into a model context.
//  3. A scan-data repository's document lock (ScanDataRepository::mutex_):
//     saves and changes of the project's entry file.
//  4. The lock over all model contexts (Models::allContextsLock, taken by
//     AllocMainAll; re-entrant): held while settings are applied or stored,
//     during the global reset and while the dismissed news are read or
//     recorded. Writing a setting therefore takes this lock, never a context's
//     lock first: AppInterface::storeSettings takes it itself, so it is never
//     called under a context's model lock alone.
//  4a. A cluster's registration lock (ClusterRegistrationState::run): held
//     for one registration of a cluster, which takes the model lock (5) for
//     short steps inside and never waits for the UI thread.
//  5. The model locks of the contexts (ModelLock, through AllocMain and
//     AllocMainShared; re-entrant for the writer), oldest context first when
//     several are held (AllocMainAll takes them all after lock 4). The object
//     tree, its attributes and a repository's metadata are read and changed
//     only under the lock of their context.
//  6. Service locks, each guarding one service's own state: the job service
//     before a job record, the routing service before its router, a channel's
//     or a record's own mutex, the VR service's critical section. A service
//     calls into the model (lock 5) only before it takes its own lock or after
//     it released it; the job service calls a job kind's resource estimate
//     under its lock, so an estimate takes none of the locks above.
//  7. Leaf locks, held only for a few statements with nothing else taken
//     inside: a context's state (ModelContext::stateMutex_), the contexts'
//     list, the settings store, the application's settings state, the service
//     locator, the log, the UI queue, the caches.
//
// Waiting for the UI thread counts as taking a lock above all of these: no
// thread waits for it while it holds a lock of 2 to 7, since the UI thread's
// work takes them.
//
// The build of the ThreadSanitizer preset checks this order at run time:
// the model locks are announced to it as reader-writer locks (Models.cpp),
// so an inversion between any two of the locks above is reported.
