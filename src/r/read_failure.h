// The ways reading a signature can fail, as data: the condition each becomes
// in R (its class and message) is made by native_condition() in
// R/conditions.R, from the kind named by read_failure_kind().
#ifndef FERROLUNE_R_READ_FAILURE_H
#define FERROLUNE_R_READ_FAILURE_H

namespace ferrolune {

enum class ReadFailure {
  kIndexOutOfBounds,  // an element is missing, or the list has no names
  kNotCompatible,     // an integer descriptor of a type that is not coerced
  kExpectingString,   // "dct" is not a character vector
  kExpectingSingle,   // "dct" holds other than one string
  kAsList,            // as.list() failed or gave something other than a list
  kInterrupted,       // an interrupt during the list conversion
  kLongVector,        // a descriptor longer than R's standard vector length
};

struct ReadError {
  ReadFailure kind;
  const char* element;  // the descriptor's name, for kLongVector
};

// The name under which R/conditions.R knows the failure.
const char* read_failure_kind(ReadFailure kind);

}  // namespace ferrolune

#endif
