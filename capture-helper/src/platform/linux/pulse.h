// Audio through a PulseAudio server (or PipeWire's Pulse server): which streams a capture hears
// (audio_rule.h), recording them (pulse_capture.h), the lab tone (pulse_tone.h) and the default
// devices (pulse_devices.h); the connection all three use is pulse_conn.h.
#ifndef QUORVIX_LINUX_PULSE_H
#define QUORVIX_LINUX_PULSE_H

#include "audio_rule.h"
#include "pulse_capture.h"
#include "pulse_devices.h"
#include "pulse_tone.h"

#endif
