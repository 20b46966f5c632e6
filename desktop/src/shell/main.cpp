// tovrel-provider: the desktop app.
#include "desktop/src/shell/app_shell.h"

int main(int argc, char** argv) { tovrel::desktop::run_app(argc, argv); }
