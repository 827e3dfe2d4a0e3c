// The C runtime opens the streams in text mode, which turns each "\n" into
// "\r\n"; binary mode leaves the bytes as written.
#include "app/standard_streams.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>

namespace tavrin {

void write_standard_streams_as_bytes()
{
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace tavrin
