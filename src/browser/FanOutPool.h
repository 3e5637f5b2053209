#pragma once

class QThreadPool;

// The threads that share out one large piece of work (the entries of a big
// folder, the collation keys of a long list) while the worker that asked
// waits. Kept apart from the global pool: a listing already runs on a global
// worker, and were its parts queued there too, enough listings at once would
// fill every worker with waiting and none would run the parts. Nothing run
// here waits on anything, so every part always finishes.
QThreadPool *fanOutPool();
