// Connection marks of settled connections.
//
// A capturing handle lets the packets of a connection that the engine called settled pass
// without queueing them: the verdict on the settling packet gives it the handle's value in the
// settled field of the packet mark and repeats the hook; the handle's first rules copy that
// field into the connection mark, clear it from the packet mark again, and return every packet
// whose connection mark carries the handle's value (nfrules.h).
//
// The field is 8 bits of the 32-bit mark (nfSettledMask); nothing else of either mark is read or
// written. Its value is derived from the queue number, which no two live handles share, so one
// handle's settled connections never pass another handle's queue (the values repeat only every
// 255 queue numbers). A closed handle clears its value from every connection, and the first
// open of a process clears every value no live handle's rules use (runs that were killed), so a
// later run never lets a connection pass that it has not settled itself.
#pragma once

#include <cstdint>
#include <functional>

#include "base/errors.h"

namespace quellmark {

constexpr uint32_t nfSettledMask = 0x0ff00000;

// The settled value of the handle on `queue`: never 0, always within nfSettledMask.
uint32_t nfSettledMark(uint16_t queue);

// Clears the settled field of every connection-tracking entry of this network namespace whose
// field is not 0 and for which `clear(field value)` answers true. Returns how many entries were
// changed; entries that ended meanwhile are not counted.
Result<size_t> clearSettledMarks(const std::function<bool(uint32_t)>& clear);

}  // namespace quellmark
