// Standard output and standard error as the program writes them: the UTF-8
// bytes of each line and one "\n" at its end, the same on every platform
// (standard_streams_posix.cpp, standard_streams_windows.cpp), so that a
// trace redirected to a file or a pipe reads the same everywhere.
#pragma once

namespace tavrin {

// Call it before anything is written to either stream.
void write_standard_streams_as_bytes();

}  // namespace tavrin
