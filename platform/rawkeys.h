#pragma once
// Standard input byte by byte, for programs that read passwords and answers
// without the console's screen model: on a terminal without echo and line
// editing while raw mode is on, elsewhere the bytes as they come.

namespace krx::platform {

// RawReadByte: end of input (or a read error).
inline constexpr int RAW_END = -1;
// RawReadByte: a break (see signals.h) interrupted the wait.
inline constexpr int RAW_BREAK = -2;

// True when standard input is a terminal.
bool RawInputIsTerminal();

// On a terminal: keys one by one without echo until RawModeOff (nested calls
// count once). The saved settings are put back by the signal clean-up too.
void RawModeOn();
void RawModeOff();

// One byte of standard input, waiting for it. A break flagged meanwhile
// ends the wait with RAW_BREAK; other interruptions are retried.
int RawReadByte();

// True when a byte arrives within ms milliseconds.
bool RawByteWaiting(int ms);

// Puts the terminal settings back from a signal handler (async-signal-safe).
void RawModeRestoreFromSignal();

}  // namespace krx::platform
