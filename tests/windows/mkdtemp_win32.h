// mkdtemp for MinGW, whose C library lacks it, so that the shared scratch-folder helper of
// the tests builds unchanged for Windows. The build force-includes this header there.
#pragma once

// Replaces the trailing "XXXXXX" of `pattern` with random characters and creates that folder;
// returns `pattern`, or null when no folder could be created.
extern "C" char* mkdtemp(char* pattern);
