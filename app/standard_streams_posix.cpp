// The streams write bytes as they are given already.
#include "app/standard_streams.h"

namespace tavrin {

void write_standard_streams_as_bytes() {}

}  // namespace tavrin
