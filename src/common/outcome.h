// What a step of the pure layers reports, in one vocabulary from the event
// parser to the reply builder (in the manner of nginx's NGX_OK, NGX_ERROR,
// NGX_DECLINED): each word means the same in every layer, so a caller passes
// an outcome up as it is instead of mapping one enum onto another.
#pragma once

#include <cstdint>

enum class outcome : uint8_t {
  ok,
  declined,       // the input is not of the kind the step reads: nothing done
  too_large,      // the input passed its bound
  out_of_memory,  // memory ran out: the step's results are not to be used
  stopped,        // a handler of the caller's asked to stop
};
