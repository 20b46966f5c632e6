// tovrel-agent: the background agent of the desktop app; also its own worker processes.
#include "agent/cmd/tovrel-agent/entry.h"

int main(int argc, char** argv) { return tovrel::cmd::agentMain(argc, argv); }
