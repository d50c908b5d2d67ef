// Test hooks of the recording stand-in of the publisher library (fake_publisher.cpp).
#ifndef QUORVIX_FAKE_PUBLISHER_H
#define QUORVIX_FAKE_PUBLISHER_H

#include <cstdint>

// While held, every push waits inside the library until released.
void fakepubHoldPushes(bool hold);
// Pushes that have entered the library so far.
uint64_t fakepubPushesEntered();
// Pushes that reached a session after it was stopped (stopped sessions are kept to see them).
uint64_t fakepubPushesAfterStop();

#endif
