/*
 * Turns a refusal's text into an error frame for Deliver.
 */
#include "Participant.h"

#include "Protocol.h"

namespace memotak {

void Participant::Refused(std::string_view errorText) { Deliver(wire::BuildErrorFrame(errorText)); }

}  // namespace memotak
