// tovrel-agent: the background agent of the desktop app; also its own worker processes.
int main() { return 0; }
