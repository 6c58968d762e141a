// Results of the event bus and the timer container: 0 (or a count) for
// success, one of these codes for failure.
#pragma once

enum bus_result : int {
    BUS_OK = 0,         // done
    BUS_FAIL = -1,      // the pair could not be made, or a read failed; logged
    BUS_ERR_POST = -2,  // the event was not posted (too large, or the send failed); logged
};
