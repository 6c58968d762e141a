// Makes the paired speakerphone the PC's default sound device, through the
// sound server's client library (PulseAudio, or PipeWire's pulse server).
#pragma once

// Walks the output devices and makes the last one whose description contains
// "Mirelta" (case-sensitive) the default output; the microphone of the same
// device (never an output's monitor) becomes the default input. Waits at most
// timeout_ms for the sound server. 1 when every output device was examined, 0
// when the walk stopped early or no sound server answered (logged once, not an
// error). Blocks: call it from a worker, or use select_default_endpoint_async.
int set_default_audio_endpoint(int timeout_ms);

// What the user interfaces call when the phone signs in: runs the selection on
// a worker thread and returns at once. A request made while one runs is run
// once more after it.
void select_default_endpoint_async();

// Waits until no selection is running or queued (exit, tests).
void default_endpoint_wait();
