/* callstate.cpp -- the process-wide call-state words. */
#include "sys/callstate.h"

namespace ck {
CkState_s state;
CkTimes_s times;
} // namespace ck
