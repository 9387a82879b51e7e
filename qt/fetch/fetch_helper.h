#pragma once
// The fetch helper, the program "onlinefetch" beside the executable: the one place where
// what the web service sends is fetched and parsed. The root process starts it for each
// fetch (qt/appdata/fetch_run.h); it gives up root before anything else (to the desktop user,
// or nobody) and refuses to go on when it cannot, reads the certificates and form fields on
// its standard input, fetches, parses and checks, and answers on its standard output with
// the records of its mode only (common/online/fetch_records.h). Its diagnostics go to
// standard error.
//
//   onlinefetch appcast <url>
//   onlinefetch promotion <url>                 (a form POST of the fields it was handed)
//   onlinefetch manifest <url>
//   onlinefetch packages <base url> <most members> <largest member> <largest package> <name>...
//
// Exit status: 0 when the answer was written (an error record included), 2 for arguments or
// input it does not take, 3 when root could not be given up, 4 when the answer could not be
// written.
int runFetchHelper(int argc, char** argv);
