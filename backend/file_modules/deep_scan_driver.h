#pragma once
// The deep-scan sequence over a scan's medium, for the engine's scan driver and for tests:
// attach the scan, begin it, prepare the modules, build the first-bytes table, offer every
// sector of the medium (front to back, through the medium's read-ahead reader) to the
// modules, end matching, parse and build the catalog (the scan's postprocessing) and run
// the end-of-scan work. The caller ends the scan (scx_end) with the returned status.
#include <cstdint>

struct ScanContext;

// 0; -5 when cancelled; -3 when a file of the scan folder could not be written; -1 when
// the scan has no medium or reconstructed-files context, or the medium cannot be read.
int cbr_run_deep_scan(ScanContext* scan);
