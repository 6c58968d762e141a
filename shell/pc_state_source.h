// Where the PC's session, power, screen-saver and input state come from. The
// desktop's own services feed the program through one of these; tests feed
// their own events.
#pragma once

#include <cstdint>

// Session and power events, delivered one by one in the order they happened.
enum pc_event {
    PC_EVENT_LOCK = 1,
    PC_EVENT_UNLOCK = 2,
    PC_EVENT_CONSOLE_CONNECT = 3,     // our session became the active one at its seat
    PC_EVENT_CONSOLE_DISCONNECT = 4,  // another session took the seat
    PC_EVENT_SUSPEND = 5,             // the system is about to sleep
    PC_EVENT_RESUME = 6,              // the system woke up
    PC_EVENT_SHUTDOWN = 7,            // the system is going down
    PC_EVENT_SESSION_REMOVED = 8,     // our desktop session has ended
};

const char *pc_event_name(int event);

// Called on the source's own thread; returns once the event has been handled.
typedef void (*pc_event_sink)(void *ctx, int event);

class CPcStateSource {
  public:
    virtual ~CPcStateSource() = default;

    // Starts watching. Events reach sink from the source's thread until
    // request_stop. 0, or -1 when no watcher could start (logged).
    virtual int start(pc_event_sink sink, void *ctx) = 0;
    // Asks the watcher to end; delivers no event after this returns, apart
    // from one whose delivery is already under way. Never blocks.
    virtual void request_stop() = 0;
    // True once the watcher's thread has ended (or never ran); it can then be
    // destroyed.
    virtual bool stopped() const = 0;

    // Main thread. 1 while a screen saver is running, 0 when none is, -1 when
    // nothing on this desktop tells. Never blocks; each call also asks for a
    // fresh reading, so calling it once a second polls the desktop.
    virtual int screen_saver_running() = 0;
    // Main thread. Monotonic milliseconds of the last keyboard or mouse input,
    // or -1 when nothing on this desktop tells. The value stays exactly the
    // same until new input arrives.
    virtual int64_t last_input_ms() = 0;
};
