// Results of the media path: 0 (or a count) for success, one of these codes
// for failure. SRTP_ERR_BAD_KEY keeps the number the key-line parser has
// always returned; results passed through from the SRTP library (its
// srtp_err_status_t: 7 authentication, 9 replay) are that library's own.
#pragma once

enum media_result : int {
    MEDIA_OK = 0,            // done
    MEDIA_FAIL = -1,         // failed; the function logged why
    MEDIA_ERR_NO_ROOM = -2,  // the output buffer is too small for the result
    SRTP_ERR_BAD_KEY = -14,  // bad key line or SRTP parameters
};
