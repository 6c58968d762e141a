// Bodies of the phone commands that the media path asks the session to send
// (the code of an EVT_SEND_CMD event, from the one command table in
// bus/duvo_cmd.h).
#pragma once

#include <cstddef>

#include "bus/duvo_cmd.h"

// DEVICE_ACTIVE body: local media port (u32, host order) + key line field.
constexpr size_t MEDIA_ACTIVE_KEY_FIELD = 128;
constexpr size_t MEDIA_ACTIVE_BODY_SIZE = 4 + MEDIA_ACTIVE_KEY_FIELD;
// DEVICE_UPDATE body: conversation id, display name, then one byte 1.
constexpr size_t MEDIA_UPDATE_FIELD = 128;
constexpr size_t MEDIA_UPDATE_BODY_SIZE = 2 * MEDIA_UPDATE_FIELD + 1;
