// Results of the phone link: 0 (or a count) for success, one of these codes
// for failure. The transport's and pair_manager_init's numbers are those the
// session and the shell act on, so they keep their values; the two groups
// never meet in one function.
#pragma once

enum link_result : int {
    LINK_OK = 0,  // done

    // Connect, TLS read and TLS write.
    CONN_ERR_FAIL = -1,  // socket, option or TLS set-up failure; stop before a new connection
    CONN_ERR_WRONG_TRANS_TYPE = -2,  // the phone does not speak TLS
    CONN_ERR_TIMEOUT = -3,  // TCP connect (about 4 s) or TLS handshake (about 2 s) timed out
    CONN_ERR_EXIT = -4,     // connect_exit was set during the connect
    CONN_ERR_AGAIN = -5,    // TLS: nothing to read now, try again
    CONN_ERR_VERIFY = -6,   // TLS: the phone's certificate failed verification
    CONN_ERR_CLOSED = -7,   // TLS: closed by the peer, or a system error
    CONN_ERR_OTHER = -8,    // TLS: any other error

    // pair_manager_init.
    PM_ERR_NO_OUT = -1,         // no out pointer
    PM_ERR_NO_MEMORY = -2,      // the record could not be allocated
    PM_ERR_SOCKETS = -3,        // the socket layer could not be started
    PM_ERR_READER_THREAD = -4,  // the event reader thread did not start
    PM_ERR_TICK_THREAD = -5,    // the tick thread did not start

    // Readers of the phone's message bodies (duvo_read_*).
    DUVO_ERR_SHORT = -9,         // the body is shorter than its fixed fields
    DUVO_ERR_NOT_JSON = -10,     // a new-format body that is not a JSON object
    DUVO_ERR_MISSING = -11,      // the field asked for is not in the body
    DUVO_PAIRED_CONFLICT = -12,  // paired info: the phone answered with a conflict (4 bytes)
};
