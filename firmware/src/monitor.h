// The command interpreter at the console.
#pragma once

extern "C" {
// Runs the prompt loop until the quit command; returns 0 then. All of its
// state lives in its own frame, so each call starts afresh.
int monitor_main();
}
