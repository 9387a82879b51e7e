// The fetch helper beside the application: fetches from the web service and parses what
// comes back without root, and answers the root process in plain records. See
// qt/fetch/fetch_helper.h.
#include "qt/fetch/fetch_helper.h"

int main(int argc, char** argv) { return runFetchHelper(argc, argv); }
