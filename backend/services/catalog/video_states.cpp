/*
 * Holds two sets of upper-case state words with no word in common, each built on first use and
 * then shared by reference; matching is exact, so "success" is in neither.
 */
#include "backend/services/catalog/video_states.h"

namespace services {

const std::set<std::string>& videoSuccessStates() {
  static const std::set<std::string> states = {"SUCCESS", "SUCCEEDED", "COMPLETED", "COMPLETE",
                                               "DONE",    "FINISHED",  "OK"};
  return states;
}

const std::set<std::string>& videoFailureStates() {
  static const std::set<std::string> states = {"FAILURE",  "FAILED",  "ERROR",  "CANCELLED",
                                               "CANCELED", "TIMEOUT", "EXPIRED"};
  return states;
}

}  // namespace services
