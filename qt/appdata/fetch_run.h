#pragma once
// Running the fetch helper ("onlinefetch", a program of this project beside the executable)
// from the root process. What the web service sends is fetched and parsed there, in a
// process that has given up root; the root process starts it through the child-process
// runner with argv, hands it the certificates to trust and any form fields on standard
// input, holds it to a deadline (a helper that hangs is killed) and takes its standard output
// for nothing but the records it should be (common/online/fetch_records.h), checked again
// before any value is used.
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/drive_ops/child_process.h"
#include "common/online/fetch_records.h"

// The helper's path: beside the running executable.
std::string fetchHelperProgram();

struct FetchRequest {
  std::vector<std::string> arguments;  // the mode first, then its arguments
  QString caFile;                      // certificates to trust instead of the system's
  std::vector<std::pair<std::string, std::string>> fields;  // form fields (promotions)
  std::chrono::milliseconds deadline{90000};
};

// Starts the helper; consume gets its standard output in chunks and done the runner's result
// once, both on the run's own thread. Null when the request cannot be handed over (a form
// field that is not plain text); nothing runs then.
std::unique_ptr<ChildProcessRun> startFetchHelper(const FetchRequest& request, ProcessOutputCallback consume,
                                                  std::function<void(int result)> done);

// The same for a mode whose answer is small: the output is collected, and a helper that
// writes more than maxOutput bytes is stopped.
std::unique_ptr<ChildProcessRun> startFetchHelper(const FetchRequest& request, size_t maxOutput,
                                                  std::function<void(int result, std::string output)> done);

// Why a fetch gave no result.
struct FetchFailure {
  enum Kind { Network, Status, Invalid, Helper };
  Kind kind = Helper;
  long code = 0;   // the HTTP client's error (Network) or the HTTP status (Status)
  QString detail;  // Helper: what went wrong with the run or its output
};

// The records of a finished run of a mode with a small answer: true with the mode's records
// (at most maxRecords; the end record taken out); false with the failure otherwise: the
// helper's error record, a run that did not end with 0, or output that is not a whole stream.
bool fetchRecordsOf(int result, const std::string& output, size_t maxRecords,
                    std::vector<NV::net::FetchRecord>* records, FetchFailure* failure);

// The text of a failure other than Invalid for logs and messages: "network error 7", "HTTP
// status 404", "fetch helper: ..." (the texts the services used before the helper).
QString fetchFailureText(const FetchFailure& failure);

// A decimal field of a record: true with its value when it is digits only, at most max.
bool fetchNumber(const std::string& field, uint64_t max, uint64_t* value);

// True for an http or https URL with a host, valid in strict mode: the only links a record
// may carry to the person's browser.
bool isWebLink(const QString& text);
