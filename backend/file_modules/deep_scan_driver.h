#pragma once
// The deep-scan sequence over a scan's medium, the one the engine's scan driver runs and the
// tests, benchmarks and fuzz harness drive directly: attach the scan, begin it, prepare the
// modules, build the first-bytes table, offer every sector of the medium (front to back, in
// the read-ahead reader's largest hand-outs) to the modules, end matching, parse and build
// the catalog (the scan's postprocessing) and run the end-of-scan work. It keeps the
// progress display (blocks, phase, time left) and a checkpoint line in the log every
// kDeepScanCheckpointSeconds. The caller ends the scan (scx_end) with the returned status.
//
// While it matches, the reader fills its buffers on a thread of its own, unless its buffers
// hold the whole medium (then the thread would cost more than the reads); the parse phase,
// which jumps from file to file, reads on the scan's thread.
#include <cstdint>

struct ScanContext;

// Seconds between two checkpoint lines of a deep scan.
constexpr int kDeepScanCheckpointSeconds = 300;

// Called between two reads of the medium: a pause holds the scan there.
using DeepScanBetweenReads = void (*)();

// 0 (also after an end-early request: what was read is parsed); -5 when cancelled; -3 when
// a file of the scan folder could not be written; -4 when the medium's reader could not be
// set up; -1 when the scan has no medium or reconstructed-files context or a read of the
// medium failed. *endedEarly (when given) says whether the scan took an end-early request.
int cbr_run_deep_scan(ScanContext* scan, DeepScanBetweenReads betweenReads = nullptr, bool* endedEarly = nullptr);
