// The desktop app's shell: run_app builds the context, the single-instance handoff, the window
// with its web view, the asset scheme and the bridge, then runs the GTK loop. Closing the window
// or any exit request starts the shutdown sequence once (title "Tovrel — stopping…", the agent
// stopped on a detached thread, the owner lock released, exit 0); during an update install both
// are refused. GTK and WebKit objects are touched on the main thread only.
#pragma once

namespace tovrel::desktop {

// The program's whole main function; never returns.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace tovrel::desktop
