// The greeter's smart-card thread: at each post of smartCardSemaphore while the login box asks
// for the user name, one search (smartCardGetUser over the greeter configuration); the box
// learns the outcome through the "smartcard-*" UI events.
#pragma once

// The detached thread body; started when smart-card redirection is installed.
void *smartCardThread(void *);
