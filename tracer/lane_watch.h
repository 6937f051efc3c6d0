// The host's cancel flag and progress counter as the passes of one vector
// path watch them, through the thread's Watcher (lane_feed.h). Included
// inside the namespace of one vector path, like lane_vectors.h, so that
// each instruction set has its own copy, and into an unnamed namespace by
// the seed loop (seed_loop.h: a thread that saw the flag takes no seed) and
// by ft_node_velocity's threads, built for the baseline instruction set.

// Whether the host asked the call to stop: a relaxed load, once per round,
// of a line nobody writes until the host does, so a cache hit. Once seen,
// the thread stays stopped.
inline bool cancel_seen(Watcher &w)
{
    if (!w.seen && w.cancel != nullptr && __atomic_load_n(w.cancel, __ATOMIC_RELAXED) != 0)
        w.seen = true;
    return w.seen;
}

// Adds everything counted so far to the host's counter.
inline void flush_progress(Watcher &w)
{
    if (w.progress != nullptr && w.pending != 0)
        __atomic_fetch_add(w.progress, w.pending, __ATOMIC_RELAXED);
    w.pending = 0;
}

// Counts n more finished steps, handed to the host's counter in batches:
// one atomic add per progress_batch steps keeps the shared cache line
// quiet, and a host polling the counter still sees it run.
inline void count_progress(Watcher &w, uint64_t n)
{
    w.pending += n;
    if (w.pending >= progress_batch) flush_progress(w);
}
